#include "QtApp.h"

#include "Ostrel/UI/FilePanels.h"
#include "OstrelPlatform/Paths.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel::app;
using ostrel::app::test::qtApp;
namespace fs = std::filesystem;

// The multi-choice dialog as a person uses it: a path typed into its name field, then Return.
// A file typed from another folder than the one shown is what comes back (its name was once
// joined to the shown folder instead, and the copy failed on a file that is not there).
TEST(FilePanels, OpenManyGivesWhatWasTypedFromAnyFolder)
{
    qtApp();
    const fs::path home = ostrel::platform::Paths::home();
    fs::create_directories(home / "elsewhere");
    std::ofstream(home / "elsewhere" / "note.txt") << "x";
    std::ofstream(home / "elsewhere" / "other.txt") << "y";
    for (const fs::path& typed : {home / "elsewhere" / "note.txt", home / "elsewhere" / "other.txt"}) {
        SCOPED_TRACE(typed.string());
        bool typedIn = false;
        std::string opensIn;
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QFileDialog* dialog = nullptr;
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* each = qobject_cast<QFileDialog*>(widget); each && each->isVisible())
                    dialog = each;
            auto* field = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
            if (!field)
                return;
            if (!typedIn) {
                opensIn = dialog->directory().absolutePath().toStdString();
                field->setText(QString::fromStdString(typed.string()));
                typedIn = true;
            }
            // Again on the next round while it shows: a completion list can take a Return.
            QTest::keyClick(field, Qt::Key_Return);
        });
        watch.start();
        FilePanels::OpenManyRequest request;
        request.title = "Upload to box";
        const auto chosen = FilePanels::openMany(request);
        EXPECT_TRUE(typedIn);
        EXPECT_EQ(chosen, std::vector<fs::path>{typed});
        EXPECT_EQ(fs::path(opensIn), fs::canonical(home));   // not the working folder
    }
}
