// The file list model over real folders of this computer, over SFTP and over the SCP
// fallback of the sshd fixture, with the file system's calls held where order matters.

#include "FilesFixture.h"

#include "Ostrel/UI/Pasteboard.h"

#include <sys/time.h>

namespace ostrel::app::test {
namespace {

using core::RemoteFs;

class FileList : public FilesTest {
protected:
    std::shared_ptr<FileListModel> model = std::make_shared<FileListModel>();

    void attachLocal(const std::string& start)
    {
        model->attach(RemoteFs::local(), start);
        ASSERT_TRUE(listed(*model));
        ASSERT_FALSE(model->statusIsError.get()) << model->status.get();
    }
    // Runs a change and waits for the list's own reload after it: the change is already on the
    // disk a moment before that reload starts, so the disk alone says nothing about the rows.
    bool relisted(const std::function<void()>& change)
    {
        const int64_t before = model->loadCount;
        change();
        return waitFor([&] { return model->loadCount > before && !model->loading.get(); }, 30s);
    }
};

TEST_F(FileList, ArrangesFoldersFirstCaseTiesAndHiddenFiles)
{
    AwkwardFolder folder;
    attachLocal(folder.path());
    // Folders first; names equal but for case both listed, in exact order; "." and ".." never.
    const auto listedNames = names(*model);
    EXPECT_EQ(std::count(listedNames.begin(), listedNames.end(), "."), 0);
    EXPECT_EQ(std::count(listedNames.begin(), listedNames.end(), ".."), 0);
    ASSERT_GE(listedNames.size(), 3u);
    EXPECT_TRUE(model->entries->front().isDirectory);
    const auto upper = std::find(listedNames.begin(), listedNames.end(), "Readme");
    const auto lower = std::find(listedNames.begin(), listedNames.end(), "readme");
    ASSERT_NE(upper, listedNames.end());
    ASSERT_NE(lower, listedNames.end());
    EXPECT_EQ(lower - upper, 1);
    EXPECT_EQ(model->status.get(), FileListModel::countText(listedNames.size()));
    EXPECT_EQ(model->current.get(), folder.path());
    EXPECT_EQ(model->pathText.get(), folder.path());

    // Size descending: the largest folder, then files by size, ties by name ascending.
    model->sortBy(FileSort::size);
    model->sortBy(FileSort::size);
    EXPECT_FALSE(model->ascending.get());
    std::vector<std::string> files;
    for (const auto& entry : model->entries.get())
        if (!entry.isDirectory && (entry.name == "Readme" || entry.name == "readme" || entry.name == "big.bin"))
            files.push_back(entry.name);
    EXPECT_EQ(files, (std::vector<std::string>{"big.bin", "Readme", "readme"}));
    model->sortBy(FileSort::modified);
    EXPECT_TRUE(model->ascending.get()) << "a new key starts ascending";

    // Hiding dot files drops the selected .profile from the selection too.
    model->click(entryNamed(*model, ".profile"), {});
    model->click(entryNamed(*model, "a.log"), {true, false});
    model->showHidden.set(false);
    const auto shown = names(*model);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), ".profile"), 0);
    EXPECT_EQ(model->selected.get(), (std::set<std::string>{folder / "a.log"}));
}

TEST_F(FileList, SelectsByClicksKeysPatternsAndTargets)
{
    AwkwardFolder folder;
    attachLocal(folder.path());
    model->sortBy(FileSort::name);   // now descending; back to ascending below
    model->sortBy(FileSort::name);
    const auto& rows = model->entries.get();
    const auto path = [&](size_t i) { return rows[i].fullPath; };
    const size_t last = rows.size() - 1;

    struct Step {
        const char* name;
        std::function<void()> act;
        std::set<std::string> selected;
        std::optional<std::string> anchor;
    };
    const std::vector<Step> steps = {
        {"shift without an anchor is a plain click", [&] { model->click(rows[3], {false, true}); }, {path(3)}, path(3)},
        {"plain click", [&] { model->click(rows[1], {}); }, {path(1)}, path(1)},
        {"shift-click selects the range, anchor stays", [&] { model->click(rows[4], {false, true}); },
         {path(1), path(2), path(3), path(4)}, path(1)},
        {"ctrl-click on a selected row deselects it", [&] { model->click(rows[2], {true, false}); },
         {path(1), path(3), path(4)}, path(2)},
        {"ctrl-click adds", [&] { model->click(rows[6], {true, false}); }, {path(1), path(3), path(4), path(6)},
         path(6)},
        {"down moves from the anchor", [&] { model->move(1, Extend::No); }, {path(7)}, path(7)},
        {"shift-down grows", [&] { model->move(1, Extend::Yes); }, {path(7), path(8)}, path(8)},
        {"up clamps at the first row", [&] { model->click(rows[0], {}); model->move(-1, Extend::No); }, {path(0)},
         path(0)},
        {"select all keeps the anchor", [&] { model->selectAll(); }, {}, path(0)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        if (!step.selected.empty()) {
            EXPECT_EQ(model->selected.get(), step.selected);
        }
        EXPECT_EQ(model->anchor, step.anchor);
    }
    EXPECT_EQ(model->selected->size(), rows.size());

    // Without an anchor, Down starts at the first row and Up at the last.
    model->refresh();
    ASSERT_TRUE(listed(*model));
    EXPECT_FALSE(model->anchor);
    model->move(1, Extend::No);
    EXPECT_EQ(model->anchor, path(0));
    model->anchor.reset();
    model->move(-1, Extend::No);
    EXPECT_EQ(model->anchor, path(last));
    model->move(1, Extend::No);
    EXPECT_EQ(model->anchor, path(last)) << "down on the last row stays there";

    // Patterns select files only, case-insensitively, and say how many.
    model->selectMatching("*.LOG");
    EXPECT_EQ(model->selected.get(), (std::set<std::string>{folder / "a.log", folder / "b.Log"}));
    EXPECT_EQ(model->status.get(), FileListModel::countText(rows.size()) + "  \u00B7  2 selected");
    model->selectMatching("?.log");
    EXPECT_EQ(model->selected->size(), 2u);
    model->selectMatching("??.log");
    EXPECT_TRUE(model->selected->empty()) << "? is exactly one character";
    EXPECT_FALSE(model->anchor);

    // Targets: the selection only for a selected row of a selection of two or more.
    model->selectMatching("*.LOG");
    EXPECT_EQ(model->targets(entryNamed(*model, "a.log")).size(), 2u);
    EXPECT_EQ(model->targets(entryNamed(*model, "Readme")), (std::vector<RemoteFileEntry>{entryNamed(*model, "Readme")}));
}

TEST_F(FileList, KeepsAHistoryOfFiftyFoldersForBack)
{
    testsupport::TempDir root("ostrel-history");
    for (int i = 0; i < 52; ++i)
        fs::create_directory(root / std::to_string(i));
    attachLocal(root.path().string());
    EXPECT_TRUE(model->history->empty());
    for (int i = 0; i < 10; ++i) {
        model->go(root / std::to_string(i), Record::Yes);
        ASSERT_TRUE(listed(*model));
    }
    model->go(model->current.get(), Record::Yes);
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(model->history->size(), 10u) << "the same folder again adds nothing";
    for (int i = 8; i >= -1; --i) {
        model->back();
        ASSERT_TRUE(listed(*model));
        EXPECT_EQ(model->current.get(), (i < 0 ? root.path() : root / std::to_string(i)).string());
    }
    EXPECT_TRUE(model->history->empty());
    model->back();
    EXPECT_FALSE(model->loading.get()) << "Back with no history does nothing";

    for (int i = 0; i < 52; ++i) {
        model->go(root / std::to_string(i), Record::Yes);
        ASSERT_TRUE(listed(*model));
    }
    ASSERT_EQ(model->history->size(), FileListModel::HistoryLimit);
    EXPECT_EQ(model->history->front(), root / "1");

    // Up from a folder lists its parent; from "/" nothing; attaching clears the history, and
    // an empty start lists nothing.
    model->up();
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(model->current.get(), root.path().string());
    model->go("/", Record::No);
    ASSERT_TRUE(listed(*model));
    const int64_t before = model->loadCount;
    model->up();
    EXPECT_EQ(model->loadCount, before);
    model->attach(RemoteFs::local(), std::string());
    EXPECT_TRUE(model->history->empty());
    EXPECT_EQ(model->loadCount, before);
    EXPECT_EQ(model->current.get(), "/");

    // The path field: blanks and tabs around the text are not part of the path.
    model->pathText.set(" \t" + root.path().string() + "\t ");
    model->submitPath();
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(model->current.get(), root.path().string());
    EXPECT_EQ(model->history->back(), "/");
}

TEST_F(FileList, OnlyTheLatestListingIsShown)
{
    AwkwardFolder older;
    AwkwardFolder newer;
    writeFile(newer / "only-here", "");
    HeldWork held;
    held.hold(*model);
    model->fs.set(RemoteFs::local());
    model->go(older.path(), Record::Yes);
    model->go(newer.path(), Record::Yes);
    ASSERT_EQ(held.waiting(), 2u);
    held.release(1);   // the newer one ends first
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(model->current.get(), newer.path());
    held.release(0);   // then the older one: dropped
    waitFor([] { return false; }, 50ms);
    EXPECT_EQ(model->current.get(), newer.path());
    EXPECT_TRUE(model->history->empty());

    // A stale failure is dropped too; a current one keeps the rows and says why.
    const auto rows = model->entries.get();
    model->go(newer / "missing-a", Record::Yes);
    model->go(newer / "missing-b", Record::Yes);
    held.release(0);
    waitFor([] { return false; }, 50ms);
    EXPECT_TRUE(model->loading.get());
    EXPECT_EQ(model->status.get(), "Loading\u2026");
    held.release(0);
    ASSERT_TRUE(listed(*model));
    EXPECT_TRUE(model->statusIsError.get());
    EXPECT_EQ(model->status->rfind("Couldn't open that folder: ", 0), 0u) << model->status.get();
    EXPECT_EQ(model->entries.get(), rows);
    EXPECT_EQ(model->current.get(), newer.path());
}

TEST_F(FileList, OpensFoldersLinksAndFiles)
{
    AwkwardFolder folder;
    attachLocal(folder.path());
    std::vector<std::string> opened;
    model->opened = [&](const RemoteFileEntry& entry) { opened.push_back(entry.name); };

    model->open(entryNamed(*model, "to-srv"));
    ASSERT_TRUE(waitFor([&] { return model->current.get() == folder / "to-srv"; }));
    EXPECT_EQ(model->history->back(), folder.path());
    model->back();
    ASSERT_TRUE(listed(*model));

    model->open(entryNamed(*model, "broken"));
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    model->open(entryNamed(*model, "Readme"));
    EXPECT_EQ(opened, (std::vector<std::string>{"broken", "Readme"}));
}

TEST_F(FileList, ChangesFilesAndRefusesWhatWouldEscapeTheFolder)
{
    AwkwardFolder folder;
    attachLocal(folder.path());

    script->type("made");
    ASSERT_TRUE(relisted([&] { model->newFolder(); }));
    EXPECT_TRUE(fs::is_directory(folder / "made"));
    EXPECT_NO_THROW(entryNamed(*model, "made"));

    // A name that would move the entry or make nested folders is refused with a sentence.
    for (const std::string bad : {"a/b", "..", "."}) {
        SCOPED_TRACE(bad);
        script->type(bad);
        model->newFolder();
        EXPECT_EQ(model->status.get(), FileListModel::badName);
        EXPECT_TRUE(model->statusIsError.get());
        script->type(bad);
        model->rename(entryNamed(*model, "made"));
        EXPECT_EQ(model->status.get(), FileListModel::badName);
    }
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_TRUE(fs::is_directory(folder / "made"));

    script->type("renamed");
    ASSERT_TRUE(relisted([&] { model->rename(entryNamed(*model, "made")); }));
    EXPECT_TRUE(fs::is_directory(folder / "renamed"));
    EXPECT_TRUE(model->selected->empty());
    const int64_t before = model->loadCount;
    script->type("renamed");
    model->rename(entryNamed(*model, "renamed"));
    EXPECT_EQ(model->loadCount, before) << "an unchanged name does nothing";

    // Permissions: the low twelve bits are offered; 1 to 4 octal digits are taken.
    script->answers.push_back({});
    model->permissions(entryNamed(*model, "tool"));
    EXPECT_EQ(script->shown.back().fields.at(0).initial, "4755");
    struct Mode {
        const char* typed;
        std::optional<int> mode;
    };
    for (const Mode& mode : {Mode{"0755", 0755}, Mode{" 640 ", 0640}, Mode{"7", 07}, Mode{"8", std::nullopt},
                             Mode{"75a", std::nullopt}, Mode{"12345", std::nullopt}}) {
        SCOPED_TRACE(mode.typed);
        ::chmod((folder / "a.log").c_str(), 0600);
        script->type(mode.typed);
        if (mode.mode) {
            ASSERT_TRUE(relisted([&] { model->permissions(entryNamed(*model, "a.log")); }));
            EXPECT_EQ(fs::status(folder / "a.log").permissions() & fs::perms::mask, fs::perms(*mode.mode));
        } else {
            model->permissions(entryNamed(*model, "a.log"));
            EXPECT_EQ(model->status.get(), FileListModel::badMode);
            EXPECT_EQ(fs::status(folder / "a.log").permissions() & fs::perms::mask, fs::perms(0600));
        }
    }

    // Delete names one folder with what is inside it, several by their number.
    script->decline();
    model->remove(entryNamed(*model, "Zeta"));
    EXPECT_EQ(script->shown.back().informativeText,
              "Delete \"Zeta\" and everything inside it from This computer? This can't be undone.");
    EXPECT_TRUE(fs::exists(folder.dir / "Zeta" / "inner"));
    model->selectMatching("*.log");
    model->click(entryNamed(*model, "Readme"), {true, false});
    script->confirm();
    ASSERT_TRUE(relisted([&] { model->remove(entryNamed(*model, "Readme")); }));
    EXPECT_EQ(script->shown.back().informativeText, "Delete 3 items from This computer? This can't be undone.");
    EXPECT_FALSE(fs::exists(folder / "Readme"));
    EXPECT_FALSE(fs::exists(folder / "a.log"));
    EXPECT_FALSE(fs::exists(folder / "b.Log"));
    EXPECT_TRUE(fs::exists(folder / "readme"));

    std::string copied;
    Pasteboard::setCopier([&](const std::string& text) { copied = text; });
    model->copyPath(entryNamed(*model, "readme"));
    Pasteboard::setCopier(nullptr);
    EXPECT_EQ(copied, folder / "readme");
    EXPECT_EQ(model->status.get(), "Copied " + folder / "readme");
    EXPECT_FALSE(model->statusIsError.get());
}

// A folder on the server's side that this process can fill too.
struct ServerFolder {
    testsupport::TempDir dir{"ostrel-remote-list"};
    ServerFolder()
    {
        fs::permissions(dir.path(), fs::perms::all);
        fs::create_directory(dir / "sub");
        fs::permissions(dir / "sub", fs::perms::all);
        writeFile(dir / "notes.txt", "hello");
    }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(FileList, BrowsesAndChangesOverSftp)
{
    ServerFolder folder;
    const auto remote = RemoteFs::open("web-1", connectTo(testsupport::Sshd::shared()));
    model->attach(remote, folder.dir.path().string());
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(names(*model), (std::vector<std::string>{"sub", "notes.txt"}));
    EXPECT_EQ(model->status.get(), "2 items");

    script->type("new");
    ASSERT_TRUE(relisted([&] { model->newFolder(); }));
    EXPECT_TRUE(fs::is_directory(folder / "new"));
    script->type("renamed.txt");
    ASSERT_TRUE(relisted([&] { model->rename(entryNamed(*model, "notes.txt")); }));
    EXPECT_TRUE(fs::exists(folder / "renamed.txt"));
    script->confirm();
    ASSERT_TRUE(relisted([&] { model->remove(entryNamed(*model, "sub")); }));
    EXPECT_EQ(script->shown.back().informativeText,
              "Delete \"sub\" and everything inside it from web-1? This can't be undone.");
    EXPECT_FALSE(fs::exists(folder / "sub"));
    EXPECT_EQ(names(*model), (std::vector<std::string>{"new", "renamed.txt"}));
    model->home();
    EXPECT_TRUE(waitFor([&] { return model->current.get() == remote->home() && !model->loading.get(); }));
    EXPECT_EQ(model->current.get(), remote->home());
    remote->close();
}

TEST_F(FileList, SaysWhatTheScpFallbackCannotDo)
{
    ServerFolder folder;
    const auto remote = RemoteFs::open("old-box", connectTo(serverWithoutSftp()));
    ASSERT_TRUE(remote->isFallback());
    model->attach(remote, folder.dir.path().string());
    ASSERT_TRUE(listed(*model));
    EXPECT_EQ(model->status.get(), "2 items" + std::string(FileListModel::fallbackSuffix));
    EXPECT_FALSE(model->canManage());

    script->type("nope");
    model->newFolder();
    ASSERT_TRUE(waitFor([&] { return model->statusIsError.get(); }));
    EXPECT_EQ(model->status.get(), "This server has no SFTP, so Ostrel can only list, download and upload here.");
    EXPECT_FALSE(fs::exists(folder / "nope"));
    remote->close();
}

} // namespace
} // namespace ostrel::app::test
