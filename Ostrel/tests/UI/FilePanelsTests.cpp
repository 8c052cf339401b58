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

// A new account has no documents folder yet: the save panel (the recovery key's, say) opens in
// one made for it, never in the process's working folder, which a launcher may leave at /tmp.
// Qt's dialog keeps the person's folders in its state file, which stays 0600.
TEST(FilePanels, SaveOpensInADocumentsFolderMadeForANewHomeAndKeepsTheDialogStatePrivate)
{
    qtApp();
    const fs::path home = ostrel::platform::Paths::home();
    fs::remove_all(home / "Documents");
    const fs::path state = ostrel::platform::Paths::configHome() / "QtProject.conf";
    fs::create_directories(state.parent_path());
    std::ofstream(state) << "";
    fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                               | fs::perms::others_read);
    std::string opensIn;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
                opensIn = dialog->directory().absolutePath().toStdString();
                dialog->reject();
            }
    });
    watch.start();
    const auto chosen = FilePanels::save({"Save your recovery key", "Ostrel recovery key.txt", {"txt"}, true, {}});
    EXPECT_EQ(chosen, std::nullopt);
    ASSERT_TRUE(fs::is_directory(home / "Documents"));
    EXPECT_EQ(fs::path(opensIn), fs::canonical(home / "Documents"));
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
