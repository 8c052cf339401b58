#include "ComposedApp.h"

#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/Transfer/TransferModel.h"
#include "Ostrel/Transfer/TransferPage.h"
#include "Ostrel/Transfer/TransferService.h"
#include "Ostrel/UI/FormRows.h"
#include "OstrelAppCore/Files/ThisComputer.h"
#include "OstrelAppCore/tests/Files/DirectCopyAccount.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/MainQueue.h"
#include "testsupport/SftpRelay.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>
#include <QLabel>
#include <QScopeGuard>
#include <poll.h>

#include <condition_variable>
#include <csignal>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace ts = ostrel::testsupport;

namespace {

// A folder this process and the fixture's account may both write in.
struct SharedFolder {
    ts::TempDir dir{"ostrel-transfer"};
    SharedFolder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
    std::string path() const { return dir.path().string(); }
};

std::string randomFile(const std::string& path, size_t size)
{
    const Bytes bytes = platform::Crypto::randomBytes(size);
    const std::string text(bytes.begin(), bytes.end());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms(0666));
    return text;
}

// Holds each connection until released, then relays it to the SSH fixture.
class DelayingRelay {
public:
    explicit DelayingRelay(int target)
        : m_server([this, target](int fd) {
              {
                  std::unique_lock lock(m_mutex);
                  m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
              }
              const int upstream = ts::Socket::connectLoopback(static_cast<uint16_t>(target));
              if (upstream < 0)
                  return;
              pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
              char buffer[16384];
              while (::poll(fds, 2, 60000) > 0) {
                  const bool fromClient = fds[0].revents != 0;
                  const ssize_t got = ::read(fromClient ? fd : upstream, buffer, sizeof buffer);
                  if (got <= 0 || !ts::Socket::sendAll(fromClient ? upstream : fd, std::string_view(buffer, size_t(got))))
                      break;
              }
              ::close(upstream);
          })
    {
    }
    uint16_t port() const { return m_server.port(); }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    ~DelayingRelay() { release(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    ts::TcpServer m_server;
};

class TransferPageTest : public ComposedApp {
protected:
    TransferBrowser* showTransfer()
    {
        QApplication::setActiveWindow(windowed.window);
        app->page.set(Page::Transfer);
        TransferBrowser* found = nullptr;
        // The page's current model: a browser of a replaced one may not have gone yet.
        waitFor([&] {
            found = nullptr;
            for (auto* browser : all<TransferBrowser>(*windowed.window))
                if (browser->model() == TransferFeature::transfer(*app)->model.get())
                    found = browser;
            return found && found->model()->left->isOpen() && found->model()->right->isOpen();
        });
        return found;
    }

    Choice* picker(const QString& name)
    {
        for (auto* each : windowed.window->findChildren<Choice*>())
            if (each->accessibleName() == name)
                return each;
        return nullptr;
    }

    static int placeOf(const TransferModel& model, const std::string& name)
    {
        const auto places = model.places();
        for (size_t i = 0; i < places.size(); ++i)
            if (places[i].label.rfind(name + "   ", 0) == 0)
                return static_cast<int>(i);
        return -1;
    }

    // Selects entries by name as clicks do (Ctrl held after the first).
    static void select(const TransferModel::Side& side, const std::vector<std::string>& names)
    {
        bool first = true;
        for (const auto& name : names)
            for (const auto& entry : side.list->entries.get())
                if (entry.name == name) {
                    side.list->click(entry, ClickKeys{!first, false});
                    first = false;
                }
    }

    static bool shows(const TransferModel::Side& side, const std::string& name, const std::string& folder)
    {
        return side.isOpen() && side.list->fs.get()->name() == name && side.list->current.get() == folder
            && !side.list->loading.get();
    }

    // Runs `act` (a key, a click, a drop) and returns the status it leads to once no copy runs.
    std::string after(TransferModel& model, const std::function<void()>& act)
    {
        model.status.set("");
        act();
        EXPECT_TRUE(waitFor([&] { return !model.status.get().empty() && !model.busy.get() && !model.isRunning(); },
                            std::chrono::seconds(60)));
        return model.status.get();
    }
};

} // namespace

// Both sides as the person sees them: this computer and a saved SSH client, copies each way
// with F5 and F6, the replace question, a drop, and the last of two overlapping opens winning.
TEST_F(TransferPageTest, CopiesBothWaysThroughThisComputer)
{
    auto& sshd = ts::Sshd::shared();
    signIn();
    DelayingRelay relay(sshd.port());
    auto slow = sshClient("slow");
    slow.port = relay.port();
    core::ClientDraft draft{slow.id, slow.name, "ssh", slow.host, slow.port, slow.username, std::nullopt, std::nullopt,
                            false, slow.settings(), std::nullopt, false};
    save(draft);
    sshClient("web");
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    EXPECT_EQ(model->status.get(), TransferModel::initialStatus);
    EXPECT_EQ(model->left->list->fs.get()->name(), "This computer");
    EXPECT_EQ(model->places().front().label, "This computer");
    Choice* left = picker(QStringLiteral("Left side: place"));
    ASSERT_TRUE(left);
    ASSERT_TRUE(picker(QStringLiteral("Right side: place")));

    // Two opens in a row: the first waits in the relay, the second is shown.
    int finished = 0;
    const auto run = model->background;
    model->background = [run, &finished](std::function<void()> work) {
        run([work, &finished] {
            work();
            platform::MainQueue::post([&finished] { ++finished; });
        });
    };
    left->pick(placeOf(*model, "slow"));
    ASSERT_EQ(model->left->list->status.get(), "Connecting to slow\u2026");
    left->pick(placeOf(*model, "web"));
    ASSERT_TRUE(waitFor([&] { return model->left->isOpen() && model->left->list->fs.get()->name() == "web"; }, 30s));
    relay.release();
    ASSERT_TRUE(waitFor([&] { return finished == 2; }, 30s));
    EXPECT_EQ(model->left->list->fs.get()->name(), "web") << "the stale open is never shown";
    EXPECT_EQ(model->left->client->name, "web");
    EXPECT_FALSE(model->left->list->statusIsError.get());
    model->background = run;

    SharedFolder remote;
    ts::TempDir local;
    const std::string there = randomFile(remote / "from-left.bin", 300000);
    const std::string here = randomFile((local / "from-right.bin").string(), 70000);
    fs::create_directory(local / "sub");
    model->left->list->go(remote.path(), Record::No);
    model->right->list->go(local.path().string(), Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "web", remote.path()) && shows(*model->right, "This computer", local.path().string()); }));

    model->left->list->selectMatching("from-left.bin");
    EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }), "Copied 1 file from web to This computer.");
    EXPECT_TRUE(fileText((local / "from-left.bin").string()) == there);
    EXPECT_TRUE(waitFor([&] { return model->right->list->entries.get().size() == 3; })) << "the target is listed again";

    model->right->list->selectMatching("from-right.bin");
    EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F6); }), "Copied 1 file from This computer to web.");
    EXPECT_TRUE(fileText(remote / "from-right.bin") == here);

    // Again: the replace question comes up, and its first button replaces.
    randomFile(remote / "from-right.bin", 10);
    model->right->list->selectMatching("from-right.bin");
    EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F6); }), "Copied 1 file from This computer to web.");
    EXPECT_TRUE(fileText(remote / "from-right.bin") == here);
    const auto asked = alerts->titles();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "Already exists"), asked.end());

    // Direct asked for with this computer on one side: through this computer, said so first.
    model->direct.set(true);
    const std::string dropped = randomFile((local / "dropped.txt").string(), 1000);
    EXPECT_EQ(after(*model, [&] { model->left->list->filesDropped({(local / "dropped.txt").string()}); }),
              "Copied 1 file from This computer to web.");
    EXPECT_TRUE(fileText(remote / "dropped.txt") == dropped);
    model->right->list->refresh();
    ASSERT_TRUE(waitFor([&] { return model->right->list->entries.get().size() == 4; }));
    model->right->list->selectMatching("dropped.txt");
    model->copy(*model->right, *model->left);
    EXPECT_EQ(model->status.get(), "Direct copy needs a host on both sides; copying through this computer instead.");
    EXPECT_TRUE(waitFor([&] { return !model->busy.get(); }));
    model->direct.set(false);

    // Refusals: nothing selected, and a folder into itself.
    model->left->list->selected.set({});
    EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }), "Select the files or folders to copy first.");
    EXPECT_TRUE(model->statusIsError.get());
    model->left->choice.set(std::nullopt);
    model->open(*model->left);
    ASSERT_TRUE(waitFor([&] { return model->left->list->fs.get()->name() == "This computer" && !model->left->list->loading.get(); }));
    model->left->list->go(local.path().string(), Record::No);
    model->right->list->go((local / "sub").string(), Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "This computer", local.path().string())
                                  && shows(*model->right, "This computer", (local / "sub").string()); }));
    select(*model->left, {"sub"});
    EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }), "A folder can't be copied into itself.");
    EXPECT_TRUE(fs::is_empty(local / "sub"));
    // The same folder dropped from the desktop onto its own view: the same refusal.
    EXPECT_EQ(after(*model, [&] { model->right->list->filesDropped({(local / "sub").string()}); }),
              "A folder can't be copied into itself.");
    EXPECT_TRUE(fs::is_empty(local / "sub"));

    EXPECT_TRUE(TransferFeature::transfer(*app)->copiesInProgress().empty());
}

// One saved host on both sides: its two clients share the connection and the server's file
// system, so a folder copied into its own folder through a link there is refused, through this
// computer and directly, and nothing is made.
TEST_F(TransferPageTest, RefusesAFolderIntoItselfThroughALinkWithOneHostOnBothSides)
{
    signIn();
    sshClient("web");
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    SharedFolder remote;
    fs::create_directories(remote / "A/B");
    fs::permissions(remote / "A/B", fs::perms::all);
    fs::create_directory_symlink(remote / "A", remote / "L");
    picker(QStringLiteral("Left side: place"))->pick(placeOf(*model, "web"));
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "web"));
    ASSERT_TRUE(waitFor([&] { return model->left->isOpen() && model->left->list->fs.get()->name() == "web"
                                  && model->right->isOpen() && model->right->list->fs.get()->name() == "web"; }, 30s));
    model->left->list->go(remote.path(), Record::No);
    model->right->list->go(remote / "L/B", Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "web", remote.path()) && shows(*model->right, "web", remote / "L/B"); }));
    const std::string refusal = "The copy stopped: A folder can't be copied into itself: '" + (remote / "L/B")
                              + "' is inside '" + (remote / "A") + "' through a link.";
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "through this computer");
        model->direct.set(direct);
        select(*model->left, {"A"});
        EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }), refusal);
        EXPECT_TRUE(model->statusIsError.get());
        EXPECT_TRUE(fs::is_empty(remote / "A/B"));
    }
}

// One host on both sides, showing the folder a selected file or folder is in (by its path or
// through a link): every road refuses to copy it onto itself, and nothing changes. A direct copy
// would have the server's scp write the file it reads.
TEST_F(TransferPageTest, RefusesAFileCopiedOntoItselfWithOneHostOnBothSides)
{
    signIn();
    sshClient("web");
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    SharedFolder remote;
    fs::create_directories(remote / "P/A");
    fs::permissions(remote / "P/A", fs::perms::all);
    const std::string precious = randomFile(remote / "P/f.txt", 8 << 20);
    const std::string inside = randomFile(remote / "P/A/g.txt", 1000);
    fs::create_directory_symlink(remote / "P", remote / "L");
    picker(QStringLiteral("Left side: place"))->pick(placeOf(*model, "web"));
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "web"));
    ASSERT_TRUE(waitFor([&] { return model->left->isOpen() && model->left->list->fs.get()->name() == "web"
                                  && model->right->isOpen() && model->right->list->fs.get()->name() == "web"; }, 30s));
    model->left->list->go(remote / "P", Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "web", remote / "P"); }));
    // The through road names the first file of a folder it would copy onto itself.
    const struct {
        const char* item;
        bool direct;
        const char* named;
    } cases[] = {{"f.txt", false, "f.txt"}, {"f.txt", true, "f.txt"}, {"A", false, "g.txt"}, {"A", true, "A"}};
    for (const std::string& into : {remote / "P", remote / "L"}) {
        model->right->list->go(into, Record::No);
        ASSERT_TRUE(waitFor([&] { return shows(*model->right, "web", into); }));
        for (const auto& c : cases) {
            SCOPED_TRACE(into + " " + c.item + (c.direct ? " direct" : " through this computer"));
            model->direct.set(c.direct);
            model->left->list->selected.set({});
            select(*model->left, {c.item});
            ASSERT_EQ(model->left->list->selection().size(), 1u);
            EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }),
                      "The copy stopped: '" + std::string(c.named) + "' would be copied onto itself, so it was not copied.");
            EXPECT_TRUE(model->statusIsError.get());
            EXPECT_TRUE(fileText(remote / "P/f.txt") == precious);
            EXPECT_TRUE(fileText(remote / "P/A/g.txt") == inside);
        }
    }
}

// A server without SFTP lists by `ls`: a name another account chose there so that it prints as a
// line of its own (a line break, then what looks like a second entry) is one row on the page, and
// copying it here gives that name and its bytes, nothing more.
TEST_F(TransferPageTest, AServersNameWithALineBreakIsOneFileThroughTheScpFallback)
{
    ts::SshdConfig config;
    config.sftp = false;
    ts::Sshd server(config);
    signIn();
    sshClient("scp only", server);
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    SharedFolder remote;
    ts::TempDir local;
    const std::string name = "x\n-rw-r--r-- 1 root root 5 Jan  1  2020 injected";
    const std::string content = randomFile(remote / name, 5000);
    picker(QStringLiteral("Left side: place"))->pick(placeOf(*model, "scp only"));
    ASSERT_TRUE(waitFor([&] { return model->left->isOpen() && model->left->list->fs.get()->name() == "scp only"; }, 30s));
    model->left->list->go(remote.path(), Record::No);
    model->right->list->go(local.path().string(), Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "scp only", remote.path())
                                  && shows(*model->right, "This computer", local.path().string()); }));
    std::vector<std::string> rows;
    for (const auto& entry : model->left->list->entries.get())
        rows.push_back(entry.name);
    EXPECT_EQ(rows, std::vector<std::string>{name});
    select(*model->left, {name});
    EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }),
              "Copied 1 file from scp only to This computer.");
    std::vector<std::string> copied;
    for (const auto& entry : fs::directory_iterator(local.path()))
        copied.push_back(entry.path().filename().string());
    EXPECT_EQ(copied, std::vector<std::string>{name});
    EXPECT_TRUE(fileText((local / name).string()) == content);
}

// Closing the page mid-copy (opening a transfer somewhere else, or signing out, which closes
// every connection right after) stops the copy: what was copied whole stays, nothing
// half-copied is left under a temporary name, and the copy does not report itself done.
TEST_F(TransferPageTest, ClosingThePageMidCopyLeavesNoTemporaries)
{
    signIn();
    sshClient("web");
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    SharedFolder remote;
    ts::TempDir local;
    struct Case {
        bool upload;
        bool signOut;
    };
    for (const auto [upload, signOut] : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(upload ? "upload" : "download") + (signOut ? ", signing out" : ", closing the page"));
        const std::string from = upload ? (local / (signOut ? "src-signed-out" : "src")).string() : remote / "src";
        const std::string into = upload ? remote / (signOut ? "into-signed-out" : "into") : (local / "into").string();
        fs::create_directories(from);
        fs::permissions(from, fs::perms::all);
        fs::create_directories(into);
        fs::permissions(into, fs::perms::all);
        for (int i = 0; i < 40; ++i)
            randomFile(from + "/f" + std::to_string(i) + ".bin", 4 << 20);
        picker(QStringLiteral("Left side: place"))->pick(upload ? 0 : placeOf(*model, "web"));
        picker(QStringLiteral("Right side: place"))->pick(upload ? placeOf(*model, "web") : 0);
        // The picked places by name: the page's first place is open at once, so a go issued
        // before the saved host connects would be replaced by the host's home.
        const std::string leftName = upload ? "This computer" : "web";
        const std::string rightName = upload ? "web" : "This computer";
        ASSERT_TRUE(waitFor([&] { return model->left->isOpen() && model->left->list->fs.get()->name() == leftName
                                      && model->right->isOpen() && model->right->list->fs.get()->name() == rightName
                                      && !model->left->list->loading.get() && !model->right->list->loading.get(); }, 30s));
        model->left->list->go(from, Record::No);
        model->right->list->go(into, Record::No);
        ASSERT_TRUE(waitFor([&] { return !model->left->list->loading.get() && model->left->list->current.get() == from
                                      && !model->right->list->loading.get() && model->right->list->current.get() == into; }))
            << model->left->list->current.get() << " " << model->left->list->status.get() << " | "
            << model->right->list->current.get() << " " << model->right->list->status.get();
        std::vector<std::string> names;
        for (const auto& entry : model->left->list->entries.get())
            names.push_back(entry.name);
        ASSERT_EQ(names.size(), 40u);
        select(*model->left, names);
        model->status.set("");
        // Closed as the third file is reported, on the main thread, as a sign-out would.
        bool closed = false;
        const auto watch = model->status.observe([&] {
            if (!closed && model->status.get().find("(3 of 40)") != std::string::npos) {
                closed = true;
                if (signOut)
                    platform::MainQueue::post([this] { app->signOut(); });
                else
                    model->close();
            }
        });
        model->copy(*model->left, *model->right);
        ASSERT_TRUE(waitFor([&] { return closed || !model->busy.get(); }, 60s));
        model->status.removeObserver(watch);
        ASSERT_TRUE(closed) << model->status.get() << " " << model->busy.get();
        EXPECT_TRUE(waitFor([&] { return !model->busy.get() && !model->isRunning(); }, 60s));
        EXPECT_EQ(model->status.get(), "Cancelled. Files already copied stay where they are.");
        // The server's removals of its temporaries are answered before the connection goes.
        const auto leftovers = [&] {
            std::vector<std::string> found;
            for (const auto& entry : fs::directory_iterator(into))
                if (entry.path().string().ends_with(".ostrel-part"))
                    found.push_back(entry.path().filename().string());
            return found;
        };
        waitFor([&] { return leftovers().empty(); }, 10s);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        for (const auto& entry : fs::directory_iterator(into))
            EXPECT_EQ(fs::file_size(entry.path()), uintmax_t(4 << 20)) << entry.path();
        if (signOut)
            break;
        // A fresh page, as opening a transfer again makes.
        app->page.set(Page::Home);
        TransferFeature::transfer(*app)->model.set(TransferModel::make(app, {}));
        browser = showTransfer();
        ASSERT_TRUE(browser);
        model = browser->model();
    }
}

// A cancel on a server that stopped answering cannot remove the unfinished copy it began there:
// the status names it where it is, instead of saying only that copied files stay.
TEST_F(TransferPageTest, ACancelOnAStoppedServerNamesTheTemporaryItLeft)
{
    ts::Sshd server;
    signIn();
    sshClient("web", server);
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    SharedFolder remote;
    ts::TempDir local;
    randomFile((local / "big.bin").string(), 32 << 20);
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "web"));
    ASSERT_TRUE(waitFor([&] { return model->right->isOpen() && model->right->list->fs.get()->name() == "web"; }, 30s));
    model->left->list->go(local.path().string(), Record::No);
    model->right->list->go(remote.path(), Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "This computer", local.path().string())
                                  && shows(*model->right, "web", remote.path()); }));
    select(*model->left, {"big.bin"});
    // Stopped and cancelled as the progress shows, on the main thread, once the server has made
    // the temporary: on a busy machine the first report can come before it has.
    const auto temporaryMade = [&] {
        for (const auto& entry : fs::directory_iterator(remote.path()))
            if (entry.path().string().ends_with(".ostrel-part"))
                return true;
        return false;
    };
    bool struck = false;
    const auto watch = model->status.observe([&] {
        if (!struck && model->status.get().starts_with("Copying big.bin") && temporaryMade()) {
            struck = true;
            server.signalSessions(SIGSTOP);
            model->cancel();
        }
    });
    const auto resume = qScopeGuard([&] { server.signalSessions(SIGCONT); });
    const std::string status = after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); });
    model->status.removeObserver(watch);
    ASSERT_TRUE(struck) << status;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(remote.path()))
        if (entry.path().string().ends_with(".ostrel-part"))
            left.push_back(entry.path().string());
    ASSERT_EQ(left.size(), 1u) << status;
    EXPECT_EQ(status, "Cancelled. Files already copied stay where they are. The unfinished copy could not be removed "
                      "and is still there as '" + left.front() + "'.");
    EXPECT_FALSE(model->statusIsError.get());
}

// The page's cancel while a folder's copy makes its folders on a server that has stopped
// answering there ends the copy within 2 s with the cancel's own text, as one mid-file does.
TEST_F(TransferPageTest, ACancelWhileTheCopyMakesItsFoldersOnAStoppedServerEndsAtOnce)
{
    if (!ts::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    SharedFolder remote;
    constexpr int Mkdir = 14;
    const auto server =
        ts::serverHolding(remote.path(), {.request = Mkdir, .suffix = "/into/tree/sub", .marker = remote / "stopped"});
    signIn();
    sshClient("web", *server);
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    ts::TempDir local;
    fs::create_directories(local.path() / "tree/sub/deeper");
    randomFile((local.path() / "tree/sub/deeper/file").string(), 1000);
    fs::create_directories(remote / "into");
    fs::permissions(remote / "into", fs::perms::all);
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "web"));
    ASSERT_TRUE(waitFor([&] { return model->right->isOpen() && model->right->list->fs.get()->name() == "web"; }, 30s));
    model->left->list->go(local.path().string(), Record::No);
    model->right->list->go(remote / "into", Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "This computer", local.path().string())
                                  && shows(*model->right, "web", remote / "into"); }));
    select(*model->left, {"tree"});
    std::chrono::steady_clock::time_point cancelledAt{}, ended{};
    const auto watch = model->busy.observe([&] {
        if (!model->busy.get())
            ended = std::chrono::steady_clock::now();
    });
    std::thread canceller([&] {
        if (!ts::appearsSoon(remote / "stopped"))
            return;
        server->signalSessions(SIGSTOP);
        platform::MainQueue::post([&] {
            cancelledAt = std::chrono::steady_clock::now();
            model->cancel();
        });
    });
    const auto resume = qScopeGuard([&] { server->signalSessions(SIGCONT); });
    const std::string status = after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); });
    canceller.join();
    model->busy.removeObserver(watch);
    ASSERT_NE(cancelledAt, std::chrono::steady_clock::time_point{}) << "the server never stopped: " << status;
    EXPECT_EQ(status, "Cancelled. Files already copied stay where they are.");
    EXPECT_LT(ended - cancelledAt, 2s) << status;
}

// The page's cancel while a finished upload is put in place over the file there, on a server
// that has stopped answering at that step and has room for one channel only (so the copy goes
// through the library's channel), ends the copy within 2 s: the old file stays byte for byte, the
// unfinished copy is named, and once the server answers again the same copy goes through.
TEST_F(TransferPageTest, ACancelWhileAnUploadIsPutInPlaceOnAStoppedServerEndsAtOnce)
{
    if (!ts::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    SharedFolder remote;
    constexpr int Setstat = 9;
    ts::SshdConfig config;
    config.sftp = false;
    config.extraLines = {ts::holdingSubsystemLine(
                             remote.path(), {.request = Setstat, .suffix = ".ostrel-part", .marker = remote / "stopped"}),
                         "Match all", "MaxSessions 1"};
    ts::Sshd server(config);
    signIn();
    sshClient("web", server);
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    ts::TempDir local;
    const std::string fresh = randomFile((local / "big.bin").string(), 4 << 20);
    const std::string old = randomFile(remote / "big.bin", 1000);
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "web"));
    ASSERT_TRUE(waitFor([&] { return model->right->isOpen() && model->right->list->fs.get()->name() == "web"; }, 30s));
    model->left->list->go(local.path().string(), Record::No);
    model->right->list->go(remote.path(), Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "This computer", local.path().string())
                                  && shows(*model->right, "web", remote.path()); }));
    select(*model->left, {"big.bin"});
    std::chrono::steady_clock::time_point cancelledAt{}, ended{};
    const auto watch = model->busy.observe([&] {
        if (!model->busy.get())
            ended = std::chrono::steady_clock::now();
    });
    std::thread canceller([&] {
        if (!ts::appearsSoon(remote / "stopped"))
            return;
        server.signalSessions(SIGSTOP);
        platform::MainQueue::post([&] {
            cancelledAt = std::chrono::steady_clock::now();
            model->cancel();
        });
    });
    auto resume = qScopeGuard([&] { server.signalSessions(SIGCONT); });
    const std::string status = after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); });
    canceller.join();
    model->busy.removeObserver(watch);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(remote.path()))
        if (entry.path().string().ends_with(".ostrel-part"))
            left.push_back(entry.path().string());
    server.signalSessions(SIGCONT);
    ASSERT_NE(cancelledAt, std::chrono::steady_clock::time_point{}) << "the server never stopped: " << status;
    EXPECT_LT(ended - cancelledAt, 2s) << status;
    ASSERT_EQ(left.size(), 1u) << status;
    EXPECT_EQ(status, "Cancelled. Files already copied stay where they are. The old file was kept; the unfinished "
                      "copy could not be removed and is still there as '" + left.front() + "'.");
    EXPECT_TRUE(fileText(remote / "big.bin") == old) << "the old file changed";
    // The relay holds once: the same copy now goes through on the same saved host.
    std::string again;
    const auto copied = waitFor([&] {
        again = after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); });
        return fileText(remote / "big.bin") == fresh;
    }, 30s);
    EXPECT_TRUE(copied) << again;
}

// This computer on the left and a saved host on localhost (this computer's own SSH server) on
// the right are one file system: a local folder copied into its own folder there, by its path
// or through a link, is refused and nothing is made.
TEST_F(TransferPageTest, RefusesALocalFolderIntoItselfThroughThisComputersOwnServer)
{
    signIn();
    sshClient("localhost");
    core::ThisComputer::setHostKeyFilesForTests(ts::Sshd::shared().hostPublicKeyPaths());
    const auto restore = qScopeGuard([] { core::ThisComputer::setHostKeyFilesForTests(std::nullopt); });
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    SharedFolder folder;
    fs::create_directories(folder / "A/B");
    fs::permissions(folder / "A/B", fs::perms::all);
    fs::create_directory_symlink(folder / "A", folder / "L");
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "localhost"));
    ASSERT_TRUE(waitFor([&] { return model->right->isOpen() && model->right->list->fs.get()->name() == "localhost"; }, 30s));
    model->left->list->go(folder.path(), Record::No);
    const struct {
        std::string target;
        std::string status;
    } cases[] = {
        {folder / "A/B", "A folder can't be copied into itself."},
        {folder / "L/B", "The copy stopped: A folder can't be copied into itself: '" + (folder / "L/B") + "' is inside '"
                             + (folder / "A") + "' through a link."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        model->right->list->go(c.target, Record::No);
        ASSERT_TRUE(waitFor([&] { return shows(*model->left, "This computer", folder.path()) && shows(*model->right, "localhost", c.target); }));
        select(*model->left, {"A"});
        EXPECT_EQ(after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); }), c.status);
        EXPECT_TRUE(model->statusIsError.get());
        EXPECT_TRUE(fs::is_empty(folder / "A/B"));
    }
}

// The source host copies straight to the target host; without the target's host key in the
// source's known hosts, the direct road's own sentence.
TEST_F(TransferPageTest, DirectHostToHost)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    auto& source = ts::Sshd::shared();
    signIn();
    core::testing::AccountSsh account(source.user());
    ts::SshdConfig targetConfig;
    targetConfig.authorizedKeys = {account.publicKey()};
    ts::Sshd target(targetConfig);
    sshClient("web1");
    auto second = sshClient("db2");
    second.port = target.port();
    // The second server takes its own client key.
    save({second.id, second.name, "ssh", second.host, second.port, second.username, std::nullopt, std::nullopt, false,
          second.settings(),
          core::ClientSecret{std::nullopt, fileText(target.clientKeyPath(ts::SshKeyKind::Ed25519)), std::nullopt, std::nullopt},
          false});
    TransferBrowser* browser = showTransfer();
    ASSERT_TRUE(browser);
    auto model = browser->model();
    // One after the other: each asks about its host key.
    picker(QStringLiteral("Left side: place"))->pick(placeOf(*model, "web1"));
    ASSERT_TRUE(waitFor([&] { return model->left->connection != nullptr; }, 30s)) << model->left->list->status.get();
    picker(QStringLiteral("Right side: place"))->pick(placeOf(*model, "db2"));
    SharedFolder folder;
    fs::create_directories(folder / "tree/sub");
    const std::string deep = randomFile(folder / "tree/sub/f", 5000);
    const std::string one = randomFile(folder / "one", 100);
    fs::create_directory(folder / "out");
    for (const auto& item : fs::recursive_directory_iterator(folder.path()))
        fs::permissions(item.path(), item.is_directory() ? fs::perms::all : fs::perms(0666));
    ASSERT_TRUE(waitFor([&] { return model->left->connection && model->right->connection; }, 30s))
        << model->left->list->status.get() << " / " << model->right->list->status.get() << " / " << ::testing::PrintToString(alerts->titles());
    model->left->list->go(folder.path(), Record::No);
    model->right->list->go(folder / "out", Record::No);
    ASSERT_TRUE(waitFor([&] { return shows(*model->left, "web1", folder.path()) && shows(*model->right, "db2", folder / "out"); }));
    QTest::mouseClick(browser->directBox(), Qt::LeftButton, {}, QPoint(6, browser->directBox()->height() / 2));
    ASSERT_TRUE(model->direct.get());

    // Not known yet to the source host: the copy stops with the direct road's sentence.
    model->left->list->selectMatching("one");
    const std::string refused = after(*model, [&] { QTest::keyClick(windowed.window, Qt::Key_F5); });
    EXPECT_EQ(refused.rfind("The copy stopped: web1 couldn't copy straight to db2: ", 0), 0u) << refused;
    EXPECT_TRUE(model->statusIsError.get());

    account.trust(target);
    model->left->list->selected.set({});
    select(*model->left, {"one", "tree"});
    ASSERT_EQ(model->left->list->selection().size(), 2u);
    EXPECT_EQ(after(*model, [&] { QTest::mouseClick(browser->toRight(), Qt::LeftButton); }),
              "Copied 2 items directly from web1 to db2.");
    EXPECT_TRUE(fileText(folder / "out/one") == one);
    EXPECT_TRUE(fileText(folder / "out/tree/sub/f") == deep);
    const auto entries = app->workspace.get()->auditEntries();
    const auto audit = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.event == "files.transfer"; });
    ASSERT_NE(audit, entries.end());
    EXPECT_EQ(audit->kind, "files");
    EXPECT_EQ(audit->target, "web1 \u2192 db2");
    EXPECT_EQ(count(entries, "files.transfer"), 1u);
    ASSERT_TRUE(audit->detail);
    const std::string detail = audit->detail->text();
    EXPECT_EQ(audit->detail->find("files")->intValue(), 2);
    EXPECT_TRUE(audit->detail->find("direct")->boolValue().value_or(false));
    EXPECT_EQ(audit->detail->find("to")->stringValue(), folder / "out");
    EXPECT_LT(detail.find("\"files\""), detail.find("\"direct\""));
    EXPECT_LT(detail.find("\"direct\""), detail.find("\"to\""));
}
