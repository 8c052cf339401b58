// The running application's wiring, end to end, through the composition: client tabs over
// every protocol, this computer's shells, and a demo that sends nothing to its made-up clients.

#include "ComposedApp.h"

#include <algorithm>
#include <set>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace Socket = ostrel::testsupport::Socket;

namespace {

using Composition = ComposedApp;

} // namespace

TEST_F(Composition, CardConnectAsksForTheHostKeyAndReachesTheShell)
{
    signIn();
    const auto row = sshClient("lab");
    auto tab = connectFromCard("lab");
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->name, "lab");
    EXPECT_EQ(app->page.get(), std::nullopt);   // the terminal area came to the front
    ASSERT_TRUE(settled(tab));
    ASSERT_EQ(tab->ended.get(), std::nullopt) << tab->status.get()->text;
    EXPECT_EQ(alerts->titles(), std::vector<std::string>{"Unknown host key"});

    type(tab, "echo marker-$((40+2))");
    ASSERT_TRUE(shows(tab, "marker-42")) << screenText(*tab->emulator);

    const auto audit = app->workspace.get()->auditEntries();
    EXPECT_EQ(count(audit, "hostkey.trust"), 1u);
    EXPECT_EQ(count(audit, "session.connect"), 1u);
    EXPECT_EQ(count(audit, "credential.use"), 1u);
    // The pool borrows the open tab's transport instead of opening one of its own.
    auto borrowed = background(row);
    ASSERT_TRUE(waitFor([&] { return borrowed->done.load(); }, 30s));
    ASSERT_TRUE(borrowed->connection) << borrowed->error;
    EXPECT_TRUE(app->connections->openBackground().empty());
}

TEST_F(Composition, FavouriteAndSidebarOpenTabsOnTheSavedClient)
{
    signIn();
    const auto row = sshClient("lab");
    app->workspace.get()->pin("client", row.id, row.name, std::string(), row.color, std::nullopt);
    ASSERT_TRUE(card("lab"));

    // The favourite of the home page.
    FavoriteChip* chip = nullptr;
    ASSERT_TRUE(waitFor([&] {
        const auto chips = all<FavoriteChip>(*windowed.window);
        chip = chips.isEmpty() ? nullptr : chips.front();
        return chip != nullptr;
    }));
    QTest::mouseClick(chip, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 1; }));
    auto pinned = windowed.model->current();
    ASSERT_TRUE(settled(pinned));
    ASSERT_EQ(pinned->ended.get(), std::nullopt) << pinned->status.get()->text;

    // The sidebar row, once the key is trusted: no question this time.
    ASSERT_TRUE(clickSidebarClient("lab"));
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 2; }));
    auto fromRow = windowed.model->current();
    ASSERT_TRUE(settled(fromRow));
    ASSERT_EQ(fromRow->ended.get(), std::nullopt) << fromRow->status.get()->text;
    EXPECT_EQ(alerts->titles(), std::vector<std::string>{"Unknown host key"});

    // Split and duplicate of a client tab make sessions of the same client.
    windowed.tabs->split(SessionTabItem::wrap(fromRow));
    ASSERT_EQ(fromRow->splits->size(), 1u);
    auto pane = fromRow->splits->front();
    ASSERT_TRUE(settled(pane));
    EXPECT_EQ(pane->ended.get(), std::nullopt);
    type(pane, "echo pane-$((6*7))");
    EXPECT_TRUE(shows(pane, "pane-42")) << screenText(*pane->emulator);
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "session.connect"), 3u);
}

TEST_F(Composition, AHostThatRefusesShowsTheExplainedFailure)
{
    signIn();
    core::ClientDraft draft;
    draft.name = "down";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.port = closedPort();
    draft.username = "nobody";
    draft.options.auth = "agent";   // nothing to ask: the connect itself fails
    save(draft);
    auto tab = connectFromCard("down");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(tab->ended.get());
    ASSERT_TRUE(tab->status.get());
    EXPECT_TRUE(tab->status.get()->isError);
    EXPECT_TRUE(tab->status.get()->canRetry);
    EXPECT_EQ(tab->status.get()->text.rfind("Couldn't reach the server: ", 0), 0u) << tab->status.get()->text;
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "session.fail"), 1u);
}

TEST_F(Composition, TelnetAndRawTcpClientsOpenTheirTabs)
{
    const uint16_t telnetPort = closedPort();
    testsupport::ChildProcess telnetd(
        {"/bin/busybox", "telnetd", "-F", "-p", std::to_string(telnetPort), "-b", "127.0.0.1", "-l", "/bin/sh"});
    ASSERT_TRUE(waitFor([&] {
        const int probe = Socket::connectLoopback(telnetPort);
        if (probe >= 0)
            ::close(probe);
        return probe >= 0;
    })) << telnetd.log();
    testsupport::TcpServer raw([](int fd) {
        Socket::sendAll(fd, "raw-hello\r\n");
        Socket::readAll(fd, 30s);
    });

    signIn();
    streamClient("old-box", "telnet", telnetPort);
    streamClient("device", "raw", raw.port());

    auto telnet = connectFromCard("old-box");
    ASSERT_TRUE(telnet);
    ASSERT_TRUE(settled(telnet));
    ASSERT_EQ(telnet->ended.get(), std::nullopt) << telnet->status.get()->text;
    type(telnet, "echo telnet-$((6*7))");
    EXPECT_TRUE(shows(telnet, "telnet-42")) << screenText(*telnet->emulator) << telnetd.log();

    app->page.set(Page::Home);
    auto device = connectFromCard("device");
    ASSERT_TRUE(device);
    ASSERT_TRUE(settled(device));
    ASSERT_EQ(device->ended.get(), std::nullopt) << device->status.get()->text;
    EXPECT_TRUE(shows(device, "raw-hello"));
}

TEST_F(Composition, ThisComputersShellsAreListedAndOpenLocalTabs)
{
    startDemo();
    const auto found = sessions::LocalShells::discover();
    ASSERT_FALSE(found.empty());
    std::vector<std::string> listed;
    for (const auto& shell : windowed.tabs->shells())
        listed.push_back(shell.name);
    std::vector<std::string> expected;
    for (const auto& shell : found)
        expected.push_back(shell.name);
    EXPECT_EQ(listed, expected);

    // The new-tab menu offers each shell, plain and as administrator.
    QMenu menu;
    fillNewTabMenu(&menu, TabViews{windowed.model, windowed.tabsRoot, {}});
    QStringList titles;
    for (auto* action : menu.actions())
        titles << action->text();
    for (const auto& name : expected) {
        EXPECT_TRUE(titles.contains(QString::fromStdString(name)));
        EXPECT_TRUE(titles.contains(QString::fromStdString(name + " (administrator)")));
    }

    // The sidebar's row under "THIS COMPUTER" opens a local tab on that shell, in the demo too:
    // the last shell listed whose syntax the typed line is written in (a machine may list fish
    // or tmux there too).
    const std::set<std::string> posix{"sh", "bash", "dash", "zsh", "ksh", "mksh"};
    const auto shell = std::find_if(found.rbegin(), found.rend(), [&](const auto& s) { return posix.contains(s.id); });
    ASSERT_NE(shell, found.rend());
    auto* tree = all<Sidebar>(*windowed.window).front()->clientTree();
    const QModelIndex row = tree->indexOfShell(shell->name);
    ASSERT_TRUE(row.isValid());
    EXPECT_EQ(row.data(Qt::ToolTipRole).toString().toStdString(), "Open " + shell->name + " in a new tab");
    tree->scrollTo(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(row).center());
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 1; }));
    auto tab = windowed.model->current();
    EXPECT_EQ(tab->name, shell->name);
    ASSERT_TRUE(settled(tab));
    ASSERT_EQ(tab->ended.get(), std::nullopt);
    type(tab, "echo local-$((6*7))");
    EXPECT_TRUE(shows(tab, "local-42")) << screenText(*tab->emulator);
}

// The demo's made-up clients name addresses that may exist on the person's network: nothing is
// sent to them, nor through one as a jump host. A client the person adds, or points at an
// address of their own, is theirs and connects.
TEST_F(Composition, TheDemoRefusesItsMadeUpClientsAndConnectsThePersonsOwn)
{
    testsupport::TcpServer device([](int fd) {
        Socket::sendAll(fd, "raw-hello\r\n");
        Socket::readAll(fd, 30s);
    });
    startDemo();
    const auto seeded = app->workspace.get()->clients();
    const auto named = [&](const std::string& name) {
        return *std::find_if(seeded.begin(), seeded.end(), [&](const auto& row) { return row.name == name; });
    };
    core::ClientDraft through;
    through.name = "through-web";
    through.protocolName = "ssh";
    through.host = "127.0.0.1";
    through.port = device.port();
    through.username = "me";
    through.options.jumpClientId = named("web-01").id;
    save(through);
    // A copy of a made-up client, as Duplicate saves it: a client of its own, at the same
    // made-up address.
    const auto web = named("web-01");
    core::ClientDraft copy;
    copy.name = "web-01 copy";
    copy.protocolName = web.protocol;
    copy.host = web.host;
    copy.port = web.port;
    copy.username = web.username;
    save(copy);

    for (const std::string name : {"web-01", "through-web", "web-01 copy"}) {
        SCOPED_TRACE(name);
        app->page.set(Page::Home);
        auto tab = connectFromCard(name);
        ASSERT_TRUE(tab);
        ASSERT_TRUE(settled(tab));
        ASSERT_TRUE(tab->ended.get());
        ASSERT_TRUE(tab->status.get());
        EXPECT_EQ(tab->status.get()->text, Connections::demoRefusal);
    }
    auto refused = background(named("db-01"));
    ASSERT_TRUE(waitFor([&] { return refused->done.load(); }));
    EXPECT_EQ(refused->error, Connections::demoRefusal);
    // The refusals came before any question, secret read or connect.
    EXPECT_TRUE(alerts->titles().empty());
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "credential.use"), 0u);
    EXPECT_EQ(device.connectionCount(), 0u);

    // The person's own SSH client reaches its server and the shell there.
    sshClient("lab");
    app->page.set(Page::Home);
    auto lab = connectFromCard("lab");
    ASSERT_TRUE(lab);
    ASSERT_TRUE(settled(lab));
    ASSERT_EQ(lab->ended.get(), std::nullopt) << lab->status.get()->text;
    type(lab, "echo demo-$((6*7))");
    EXPECT_TRUE(shows(lab, "demo-42")) << screenText(*lab->emulator);

    // A made-up client the person pointed at their own device is theirs now.
    const auto nas = named("NAS");
    core::ClientDraft edited;
    edited.id = nas.id;
    edited.name = nas.name;
    edited.protocolName = "raw";
    edited.host = "127.0.0.1";
    edited.port = device.port();
    save(edited);
    app->page.set(Page::Home);
    auto raw = connectFromCard("NAS");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(settled(raw));
    ASSERT_EQ(raw->ended.get(), std::nullopt) << raw->status.get()->text;
    EXPECT_TRUE(shows(raw, "raw-hello"));
}
