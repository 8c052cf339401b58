// Text from others as the views show it: every label of the application plain unless it asks
// for markup (tool tips and Qt's own dialogs among them), and names on one line without the
// characters that would make them read as another.

#include "OutsideText.h"
#include "QtApp.h"

#include "Ostrel/UI/OutsideText.h"
#include "OstrelPlatform/Files.h"

#include "testsupport/TempHome.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QListView>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace ostrel::app::test {
namespace {

struct Picture {
    testsupport::TempDir folder{"ostrel-markup"};
    std::filesystem::path path = folder / "picture.png";
    Picture() { platform::Files::writeAtomic(path, std::string("\x89PNG\r\n\x1a\n", 8)); }
    QString markup() const { return QStringLiteral("<img src=\"%1\"><b>x</b>").arg(QString::fromStdString(path.string())); }
};

// Every label of the window `open` shows that holds `text` as Qt reads it.
bool drawsRich(QWidget& window, const QString& text)
{
    window.show();
    (void)window.grab();
    for (const auto* label : window.findChildren<QLabel*>())
        if (label->text().contains(text) && readsRich(*label))
            return true;
    return false;
}

// The roads by which Qt itself lays out a label's text: its tool tips (from a widget, from an
// item, or shown directly) and its own dialogs. None reads the image, each shows the markup as
// typed.
TEST(PlainTextGuard, ToolTipsAndQtsOwnDialogsDrawMarkupAsTyped)
{
    qtApp();
    const Picture picture;
    const QString markup = picture.markup();
    struct Road {
        const char* name;
        std::function<QStringList()> show;
    };
    const Road roads[] = {
        {"a widget's tool tip",
         [&] {
             QWidget widget;
             widget.setToolTip(markup);
             widget.resize(100, 100);
             widget.show();
             return richWith(widget, markup);
         }},
        {"an item's tool tip",
         [&] {
             QStandardItemModel model;
             auto* item = new QStandardItem(QStringLiteral("row"));
             item->setToolTip(markup);
             model.appendRow(item);
             QListView view;
             view.setModel(&model);
             view.resize(200, 200);
             view.show();
             return richItems(view, markup);
         }},
        {"a progress window",
         [&] {
             QProgressDialog dialog(markup, QStringLiteral("Stop"), 0, 10);
             return drawsRich(dialog, markup) ? QStringList{QStringLiteral("rich")} : QStringList();
         }},
        {"a progress window's new label",
         [&] {
             QProgressDialog dialog(QString(), QStringLiteral("Stop"), 0, 10);
             dialog.setLabelText(markup);
             return drawsRich(dialog, markup) ? QStringList{QStringLiteral("rich")} : QStringList();
         }},
        {"a message box",
         [&] {
             QMessageBox box(QMessageBox::Warning, QStringLiteral("Ostrel"), markup);
             box.setInformativeText(markup);
             return drawsRich(box, markup) ? QStringList{QStringLiteral("rich")} : QStringList();
         }},
        {"an input dialog",
         [&] {
             QInputDialog dialog;
             dialog.setLabelText(markup);
             return drawsRich(dialog, markup) ? QStringList{QStringLiteral("rich")} : QStringList();
         }},
        {"a file dialog's label",
         [&] {
             QFileDialog dialog;
             dialog.setOption(QFileDialog::DontUseNativeDialog);
             dialog.setLabelText(QFileDialog::FileName, markup);
             return drawsRich(dialog, markup) ? QStringList{QStringLiteral("rich")} : QStringList();
         }},
        {"the kit's progress window",
         [&] {
             const auto dialog = views::progressDialog(markup, QStringLiteral("Stop"), 0, 10);
             return drawsRich(*dialog, markup) ? QStringList{QStringLiteral("rich")} : QStringList();
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        OpenWatch watch(picture.path);
        ASSERT_TRUE(watch.valid());
        EXPECT_EQ(road.show(), QStringList());
        QCoreApplication::processEvents();
        EXPECT_FALSE(watch.opened()) << "the image the markup names was read";
    }
}

// Our own markup still works where the code asks for it, and only there.
TEST(PlainTextGuard, OnlyALabelThatAsksForMarkupGetsIt)
{
    qtApp();
    QWidget window;
    auto* left = new QLabel(QStringLiteral("<b>bold</b>"), &window);
    auto* asked = new QLabel(&window);
    asked->setTextFormat(Qt::RichText);
    asked->setText(QStringLiteral("<b>bold</b>"));
    window.show();
    EXPECT_EQ(left->textFormat(), Qt::PlainText);
    EXPECT_FALSE(readsRich(*left));
    EXPECT_TRUE(readsRich(*asked));
}

// Every program with the views has the guard, whether or not it calls anything of its file: the
// application's own executable among them.
TEST(PlainTextGuard, EveryProgramWithTheViewsHasIt)
{
    qtApp();
    EXPECT_TRUE(views::plainTextGuarded());
    std::ifstream executable(OSTREL_EXECUTABLE, std::ios::binary);
    ASSERT_TRUE(executable) << OSTREL_EXECUTABLE;
    const std::string bytes{std::istreambuf_iterator<char>(executable), {}};
    EXPECT_NE(bytes.find("ostrelPlainTextGuard"), std::string::npos);
}

} // namespace
} // namespace ostrel::app::test
