// The file list view, its rows and icon buttons, driven with QTest over real folders; the drop
// of this computer's files on a real X server.

#include "FilesFixture.h"
#include "RecordedAlerts.h"

#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Files/FileRow.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/Files/ReplaceQuestion.h"
#include "Ostrel/Files/VisibleText.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <QUrl>

namespace ostrel::app::test {
namespace {

using core::RemoteFs;

TEST(VisibleText, ShowsControlsAndReorderingMarksInsteadOfObeyingThem)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "report.txt", "report.txt"},
        {"an escape sequence", "a\x1b[31mb", "a\u241B[31mb"},
        {"a line end", "one\ntwo", "one\u240Atwo"},
        {"DEL", "x\x7f", "x\u2421"},
        {"a C1 control", "x\u0085y", "x<U+0085>y"},
        {"a right-to-left override", "photo\u202Egnp.exe", "photo<U+202E>gnp.exe"},
        {"an isolate", "\u2067a\u2069", "<U+2067>a<U+2069>"},
        {"other letters stay", "r\u00E9sum\u00E9 \u65E5\u672C", "r\u00E9sum\u00E9 \u65E5\u672C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VisibleText::of(c.text), c.shown);
    }
}

// The replace question names the server's file as the list shows it, and no longer than a
// question holds.
TEST(ReplaceQuestion, NamesTheFileAsTheListShowsIt)
{
    qtApp();
    const auto alerts = std::make_shared<RecordedAlerts>(1);
    PresentedBy presented(alerts);
    EXPECT_EQ(askToReplace("photo\u202Egnp.exe"), core::TransferConflict::skip);
    EXPECT_EQ(askToReplace(std::string(300, 'n')), core::TransferConflict::skip);
    ASSERT_EQ(alerts->asked.size(), 2u);
    EXPECT_EQ(alerts->asked[0].messageText, "Already exists");
    EXPECT_EQ(alerts->asked[0].informativeText, "\"photo<U+202E>gnp.exe\" already exists in the destination. Replace it?");
    EXPECT_EQ(alerts->asked[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
    EXPECT_EQ(alerts->asked[1].informativeText,
              "\"" + std::string(119, 'n') + "\u2026\" already exists in the destination. Replace it?");
}

TEST(FileRowLook, ColumnsOfEachKindOfEntry)
{
    struct Case {
        const char* name;
        RemoteFileEntry entry;
        const char* symbol;
        ThemeRole tint;
        const char* text;
        const char* size;
    };
    const auto entry = [](bool folder, bool link, int64_t size, std::optional<std::string> target) {
        RemoteFileEntry e("n", "/n", folder, link, size, sessions::distantPast(), 0644, "", "", std::move(target));
        return e;
    };
    const Case cases[] = {
        {"folder link", entry(true, true, 4096, "/srv"), "folder.fill", ThemeRole::Accent, "n  \u2192  /srv", ""},
        {"file link", entry(false, true, 1023, "t"), "link", ThemeRole::Muted, "n  \u2192  t", "1023 B"},
        {"file", entry(false, false, 1024, std::nullopt), "doc", ThemeRole::Muted, "n", "1 KB"},
        {"megabyte", entry(false, false, 1048576, std::nullopt), "doc", ThemeRole::Muted, "n", "1 MB"},
        {"gigabytes", entry(false, false, 1342177280, std::nullopt), "doc", ThemeRole::Muted, "n", "1.25 GB"},
        {"target made visible", entry(false, true, 1, "\x1b]0;x"), "link", ThemeRole::Muted, "n  \u2192  \u241B]0;x",
         "1 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto look = FileRow::look(c.entry);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_EQ(look.symbolTint, c.tint);
        EXPECT_EQ(look.name.toStdString(), c.text);
        EXPECT_EQ(look.size.toStdString(), c.size);
        EXPECT_TRUE(look.modified.isEmpty()) << "the distant past shows no date";
    }
    EXPECT_EQ(FileRow::background(true, true), Theme::accentWash()) << "selection wins over hover";
    EXPECT_FALSE(FileRow::background(false, false));
    EXPECT_NEAR(FileRow::background(false, true)->alphaF(), Theme::hover().alphaF() * 0.5, 0.01);
    EXPECT_EQ(FileRow::accessibleText(entry(true, false, 0, std::nullopt)), "n, folder");
    EXPECT_EQ(FileRow::accessibleText(entry(false, false, 1536, std::nullopt)), "n, 1.5 KB");
}

TEST(IconButtonLook, MutedWithoutATintAndLabelledByItsHelp)
{
    qtApp();
    int clicks = 0;
    IconButton plain("house", "Home folder", std::nullopt, [&] { ++clicks; });
    EXPECT_EQ(plain.tintColor(), Theme::muted());
    EXPECT_EQ(plain.toolTip(), "Home folder");
    EXPECT_EQ(plain.accessibleName(), plain.toolTip());
    EXPECT_EQ(plain.sizeHint(), QSize(26, 26));
    QTest::mouseClick(&plain, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    IconButton tinted("location", "Follow", ThemeColor(ThemeRole::Accent), {});
    EXPECT_EQ(tinted.tintColor(), Theme::accent());
}

class ListView : public FilesTest {
protected:
    std::shared_ptr<FileListModel> model = std::make_shared<FileListModel>();
    std::unique_ptr<FileListView> view;

    void show(const std::string& start)
    {
        view = std::make_unique<FileListView>(model, nullptr);
        view->resize(600, 500);
        view->show();
        model->attach(RemoteFs::local(), start);
        ASSERT_TRUE(listed(*model));
    }
    QPoint rowCentre(const std::string& name)
    {
        const auto& rows = model->entries.get();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == name)
                return view->table()->visualRect(view->table()->model()->index(int(i), 1)).center();
        ADD_FAILURE() << "no row " << name;
        return {};
    }
    // Sends one key to the list; true when the list took it.
    bool key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(view->table(), &press);
        return press.isAccepted();
    }
};

// A path longer than the field showed only its end, cut at the start: it keeps both ends, with
// the middle elided, until the person edits it.
TEST_F(ListView, ALongPathKeepsItsRootAndItsFolderInView)
{
    testsupport::TempDir root("ostrel-long-path");
    fs::path deep = root.path();
    for (const char* part : {"a-rather-long-folder-name", "another-long-folder-name", "still-more-folders", "here"})
        deep /= part;
    fs::create_directories(deep);
    show(deep.string());
    view->resize(260, 500);
    waitFor([] { return false; }, std::chrono::milliseconds(0));
    auto* field = dynamic_cast<PathField*>(view->pathField());
    ASSERT_TRUE(field);
    const QString shown = field->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/here"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LE(field->fontMetrics().horizontalAdvance(shown), field->width());
    EXPECT_EQ(field->path().toStdString(), deep.string());
    EXPECT_EQ(field->toolTip().toStdString(), deep.string());

    // Edited, it holds the whole path, and Return goes where the typed text says.
    view->activateWindow();
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
    EXPECT_EQ(field->text().toStdString(), deep.string());
    field->end(false);
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return model->current.get() == deep.parent_path().string(); }));
}

TEST_F(ListView, ToolbarPathFieldAndHeadersDriveTheModel)
{
    AwkwardFolder folder;
    show(folder.path());
    EXPECT_FALSE(view->backButton()->isEnabled());
    EXPECT_EQ(view->backButton()->opacity(), 0.4);
    EXPECT_EQ(view->pathField()->text().toStdString(), folder.path());
    EXPECT_EQ(view->statusLabel()->text().toStdString(), model->status.get());

    view->pathField()->setText(QString::fromStdString("  " + folder / "srv" + "\t"));
    QTest::keyClick(view->pathField(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return model->current.get() == folder / "srv"; }));
    ASSERT_TRUE(view->backButton()->isEnabled());
    EXPECT_EQ(view->backButton()->opacity(), 1.0);
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return model->current.get() == folder.path() && !model->loading.get(); }));
    EXPECT_FALSE(view->backButton()->isEnabled());

    EXPECT_EQ(view->header(FileSort::name)->chevron(), "chevron.up");
    EXPECT_TRUE(view->header(FileSort::size)->chevron().isEmpty());
    EXPECT_EQ(view->header(FileSort::modified)->toolTip(), "Sort by modified");
    QTest::mouseClick(view->header(FileSort::size), Qt::LeftButton);
    EXPECT_EQ(model->sort.get(), FileSort::size);
    EXPECT_EQ(view->header(FileSort::size)->chevron(), "chevron.up");
    EXPECT_TRUE(view->header(FileSort::name)->chevron().isEmpty());
    QTest::mouseClick(view->header(FileSort::size), Qt::LeftButton);
    EXPECT_EQ(view->header(FileSort::size)->chevron(), "chevron.down");

    // An error shows in the danger colour, as plain text.
    model->go(folder / "<b>missing</b>", Record::Yes);
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(view->statusLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->statusLabel()->palette().color(QPalette::WindowText), Theme::danger());
}

TEST_F(ListView, ClicksAndKeysSelectAndOpenRows)
{
    AwkwardFolder folder;
    show(folder.path());
    std::vector<std::string> opened;
    model->opened = [&](const RemoteFileEntry& entry) { opened.push_back(entry.name); };
    auto* viewport = view->table()->viewport();

    // Return and Delete with nothing selected do nothing, and are still the list's.
    EXPECT_TRUE(key(Qt::Key_Return));
    EXPECT_TRUE(key(Qt::Key_Delete));
    waitFor([] { return false; }, 20ms);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(script->shown.empty());
    EXPECT_FALSE(key(Qt::Key_A)) << "no selection by typing";

    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, rowCentre("Readme"));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowCentre("a.log"));
    EXPECT_EQ(model->selected.get(), (std::set<std::string>{folder / "Readme", folder / "a.log"}));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowCentre("a.log"));
    EXPECT_EQ(model->selected.get(), (std::set<std::string>{folder / "Readme"}));

    EXPECT_TRUE(key(Qt::Key_Down, Qt::ShiftModifier));
    EXPECT_EQ(model->selected->size(), 2u);
    EXPECT_TRUE(key(Qt::Key_Up));
    EXPECT_EQ(model->selected->size(), 1u);
    const std::string chosen = *model->anchor;
    EXPECT_TRUE(key(Qt::Key_Return));
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(folder / opened.front(), chosen);

    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, rowCentre("srv"));
    ASSERT_TRUE(waitFor([&] { return model->current.get() == folder / "srv"; }));

    // Delete on a list whose file system cannot manage files does nothing.
    model->fs.set(nullptr);
    model->attach(RemoteFs::local(), folder.path());
    ASSERT_TRUE(listed(*model));
    model->click(entryNamed(*model, "Readme"), {});
    EXPECT_TRUE(key(Qt::Key_Delete));
    waitFor([&] { return !script->shown.empty(); });
    ASSERT_EQ(script->shown.size(), 1u) << "an able file system asks";
    EXPECT_EQ(script->shown[0].messageText, "Delete");
}

TEST_F(ListView, TheRowMenuPutsTheHostFirstAndGreysWhatTheFallbackCannotDo)
{
    testsupport::TempDir dir("ostrel-menu");
    fs::permissions(dir.path(), fs::perms::all);
    writeFile(dir / "f", "x");
    fs::permissions(dir / "f", fs::perms::all);
    const auto remote = RemoteFs::open("old-box", connectTo(serverWithoutSftp()));
    model->attach(remote, dir.path().string());
    ASSERT_TRUE(listed(*model));
    int hostRuns = 0;
    model->extraMenu = [&](const RemoteFileEntry&) {
        return std::vector<FileMenuEntry>{{"Download", [&] { ++hostRuns; }}};
    };
    QWidget parent;
    std::unique_ptr<QMenu> menu(FileRow::menu(model, entryNamed(*model, "f"), &parent));
    std::vector<std::pair<std::string, bool>> items;
    for (auto* action : menu->actions())
        items.emplace_back(action->isSeparator() ? "-" : action->text().toStdString(), action->isEnabled());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{{"Download", true},
                                                                  {"Copy path", true},
                                                                  {"Rename\u2026", false},
                                                                  {"Permissions\u2026", false},
                                                                  {"-", true},
                                                                  {"Delete\u2026", false}}));
    menu->actions().front()->trigger();
    ASSERT_TRUE(waitFor([&] { return hostRuns == 1; }));
    remote->close();
}

TEST_F(ListView, TakesDroppedFilesOfThisComputerOnAScreen)
{
    AwkwardFolder folder;
    show(folder.path());
    std::vector<std::vector<std::string>> drops;
    model->filesDropped = [&](const std::vector<std::string>& paths) { drops.push_back(paths); };
    auto* target = view->table()->viewport();

    const auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        const bool highlighted = view->table()->dropTargeted();
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return std::pair{enter.isAccepted() && highlighted, dropped.isAccepted()};
    };
    const auto [hovered, accepted] = drop({QUrl::fromLocalFile(QString::fromStdString(folder / "Readme")),
                                           QUrl("https://example.invalid/x"),
                                           QUrl::fromLocalFile(QString::fromStdString(folder / "a.log"))});
    EXPECT_TRUE(hovered);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(view->table()->dropTargeted());
    ASSERT_TRUE(waitFor([&] { return !drops.empty(); }));
    EXPECT_EQ(drops.front(), (std::vector<std::string>{folder / "Readme", folder / "a.log"}));

    const auto [webHovered, webAccepted] = drop({QUrl("https://example.invalid/x")});
    EXPECT_FALSE(webHovered) << "nothing of this computer: no drop target";
    waitFor([] { return false; }, 50ms);
    EXPECT_EQ(drops.size(), 1u);
}

} // namespace
} // namespace ostrel::app::test
