#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/tests/FakeSession.h"

#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ostrel::app;
using ostrel::app::test::FakeSession;
using ostrel::platform::MainQueue;
using ostrel::sessions::LocalShellProfile;
using namespace std::chrono_literals;

namespace {

const LocalShellProfile Zsh{"zsh", "zsh", "/usr/bin/zsh", {}};
const LocalShellProfile Bash{"bash", "bash", "/bin/bash", {}};

// The windows side: pop-outs it was asked for, and the main window's title.
struct FakeWindows : TabWindows {
    struct Window : TabWindow {
        FakeWindows* owner;
        const WindowCloseWatcher* watcher;
        explicit Window(FakeWindows* owner, const WindowCloseWatcher* watcher) : owner(owner), watcher(watcher) {}
        void detachWatcher() override { watcher = nullptr; }
        void close() override
        {
            ++owner->closedWindows;
            if (watcher)
                watcher->windowWillClose();
        }
        // What the person's click on the close box does.
        void closeByPerson() { close(); }
        bool active = false;
        bool isActive() const override { return active; }
    };
    bool mainWindow = true;
    std::vector<std::string> titles;
    std::vector<std::string> popOutTitles;
    std::vector<Window*> windows;
    int closedWindows = 0;

    bool hasMainWindow() const override { return mainWindow; }
    void setMainWindowTitle(const std::string& title) override { titles.push_back(title); }
    std::unique_ptr<TabWindow> popOut(const std::shared_ptr<SessionTab>&, const std::string& title,
                                      const WindowCloseWatcher& watcher) override
    {
        popOutTitles.push_back(title);
        auto window = std::make_unique<Window>(this, &watcher);
        windows.push_back(window.get());
        return window;
    }
};

struct FakeRoot : TabsRoot {
    bool page = false;
    bool vault = true;
    std::vector<ostrel::data::ClientRow> clients;
    std::map<ostrel::data::Guid, std::string> passwords;
    std::vector<std::string> history;
    std::vector<std::string> audits;
    int appearances = 0;
    int created = 0;

    std::shared_ptr<TabLauncher> launcher;

    bool showsPage() const override { return page; }
    std::shared_ptr<TabLauncher> connections() const override { return launcher; }
    bool hasVault() const override { return vault; }
    std::optional<ostrel::data::ClientRow> savedClient(const ostrel::data::Guid& id) const override
    {
        for (const auto& client : clients)
            if (client.id == id)
                return client;
        return std::nullopt;
    }
    std::vector<ostrel::data::ClientRow> savedClients() const override { return clients; }
    std::optional<std::string> storedPassword(const ostrel::data::Guid& id) const override
    {
        const auto found = passwords.find(id);
        return found == passwords.end() ? std::nullopt : std::optional(found->second);
    }
    void addHistory(const std::optional<ostrel::data::Guid>&, const std::string& command) override
    {
        history.push_back(command);
    }
    void audit(const std::string& kind, const std::string& event, const std::string& target,
               const ostrel::data::JSONValue&) override
    {
        audits.push_back(kind + " " + event + " " + target);
    }
    void applyAppearance(SessionTab&) override { ++appearances; }
    void tabCreated(SessionTab&) override { ++created; }
    bool hasExplainHook() const override { return false; }
    void explainFailure(SessionTab&, const std::string&, int64_t) override {}
    std::vector<TabMenuEntry> tabActions(const std::shared_ptr<SessionTab>&) const override { return {}; }
    void newClient() override {}
};

// Hands out fake sessions for clients and counts the connect audits.
struct FakeLauncher : TabLauncher {
    std::vector<std::string> made;
    std::vector<std::string> connectedClients;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::shared_ptr<ostrel::sessions::TerminalSession> terminal(const ostrel::data::ClientRow& client, int64_t,
                                                                int64_t, const ostrel::core::AiActor*) override
    {
        made.push_back(client.name);
        sessions.push_back(std::make_shared<FakeSession>());
        return sessions.back();
    }
    void connected(const ostrel::data::ClientRow& client) override { connectedClients.push_back(client.name); }
};

struct Model {
    std::shared_ptr<TabsModel> model = std::make_shared<TabsModel>(std::vector{Zsh, Bash});
    std::shared_ptr<FakeRoot> root = std::make_shared<FakeRoot>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    std::map<const SessionTab*, std::shared_ptr<FakeSession>> sessions;

    std::vector<ostrel::sessions::LocalShellOptions> launched;   // every local shell a tab started

    Model()
    {
        model->app = root;
        model->windows = windows;
        // No real shell, and never a real sudo: only what a tab would run is kept.
        model->startLocal = [this](const ostrel::sessions::LocalShellOptions& options) {
            launched.push_back(options);
            return std::static_pointer_cast<ostrel::sessions::TerminalSession>(std::make_shared<FakeSession>());
        };
    }

    // A wired tab over a fake session, not yet added.
    std::shared_ptr<SessionTab> tab(const std::string& name, FakeSession::Connect mode = FakeSession::Connect::AtOnce)
    {
        auto holder = std::make_shared<std::shared_ptr<FakeSession>>();
        auto made = SessionTab::create(name, std::nullopt, std::nullopt, std::nullopt, [holder, mode](int64_t, int64_t) {
            *holder = std::make_shared<FakeSession>(mode);
            return std::static_pointer_cast<ostrel::sessions::TerminalSession>(*holder);
        });
        model->adopt(made);
        pending.emplace_back(made.get(), holder);
        return made;
    }
    std::shared_ptr<SessionTab> added(const std::string& name, FakeSession::Connect mode = FakeSession::Connect::AtOnce)
    {
        auto made = tab(name, mode);
        model->add(made);
        if (mode == FakeSession::Connect::AtOnce) {
            EXPECT_TRUE(connected(made));
        }
        return made;
    }
    std::shared_ptr<SessionTab> pane(const std::shared_ptr<SessionTab>& root, const std::string& name)
    {
        auto made = tab(name);
        made->owner = root;
        auto list = root->splits.get();
        list.push_back(made);
        root->splits.set(list);
        made->connect();
        EXPECT_TRUE(connected(made));
        return made;
    }
    FakeSession& session(const std::shared_ptr<SessionTab>& of)
    {
        for (auto& [tab, holder] : pending)
            if (tab == of.get()) {
                EXPECT_TRUE(MainQueue::runUntil([&] { return *holder != nullptr; }, 10s));
                return **holder;
            }
        throw std::logic_error("not a tab of this fixture");
    }
    bool connected(const std::shared_ptr<SessionTab>& of)
    {
        return MainQueue::runUntil([&] { return !of->connecting.get(); }, 10s);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& t : model->tabs.get())
            out.push_back(t->name);
        return out;
    }
    std::string selectedName() const
    {
        auto now = model->current();
        return now ? now->name : "none";
    }

    std::vector<std::pair<const SessionTab*, std::shared_ptr<std::shared_ptr<FakeSession>>>> pending;
};

int focusRequests(SessionTab& tab) { return dynamic_cast<HeadlessTerminal&>(tab.view()).focusRequests; }

} // namespace

TEST(TabsModel, ClosingMovesTheSelectionToTheLeftNeighbour)
{
    struct Case {
        const char* name;
        int tabs;
        int selected;
        int closed;
        std::string after;
    };
    const Case cases[] = {
        {"selected at 2 of four", 4, 2, 2, "t1"},
        {"selected first", 4, 0, 0, "t1"},
        {"the only tab", 1, 0, 0, "none"},
        {"not the selected", 4, 3, 1, "t3"},
        {"selected last", 3, 2, 2, "t1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        std::vector<std::shared_ptr<SessionTab>> made;
        for (int i = 0; i < c.tabs; ++i)
            made.push_back(m.added("t" + std::to_string(i)));
        m.model->select(c.selected);
        m.model->close(made[static_cast<size_t>(c.closed)]);
        EXPECT_EQ(m.selectedName(), c.after);
        EXPECT_EQ(m.model->tabs->size(), static_cast<size_t>(c.tabs - 1));
        EXPECT_EQ(m.session(made[static_cast<size_t>(c.closed)]).closeCalls(), 1);
    }
}

TEST(TabsModel, MoveTakesTheTargetsPlace)
{
    struct Case {
        const char* name;
        std::vector<std::string> tabs;
        std::string moved;
        std::string before;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"rightwards lands after the target", {"A", "X", "B", "Y"}, "A", "B", {"X", "B", "A", "Y"}},
        {"leftwards lands before the target", {"X", "B", "Z", "A"}, "A", "B", {"X", "A", "B", "Z"}},
        {"first onto third", {"1", "2", "3"}, "1", "3", {"2", "3", "1"}},
        {"third onto first", {"1", "2", "3"}, "3", "1", {"3", "1", "2"}},
        {"onto itself", {"1", "2", "3"}, "2", "2", {"1", "2", "3"}},
        {"unknown target", {"1", "2", "3"}, "2", "gone", {"1", "2", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        std::map<std::string, TabId> ids;
        for (const auto& name : c.tabs)
            ids[name] = m.added(name)->id;
        ids.emplace("gone", m.tab("gone")->id);
        m.model->select(1);
        const auto selected = m.selectedName();
        m.model->move(ids.at(c.moved), ids.at(c.before));
        EXPECT_EQ(m.names(), c.after);
        EXPECT_EQ(m.selectedName(), selected);
    }
}

TEST(TabsModel, StepWrapsAndSelectIgnoresPositionsOutOfRange)
{
    Model m;
    for (const auto* name : {"a", "b", "c"})
        m.added(name);
    m.model->step(1);   // c was added last, so it is selected
    EXPECT_EQ(m.selectedName(), "a");
    m.model->step(-1);
    EXPECT_EQ(m.selectedName(), "c");
    m.model->select(-1);
    m.model->select(3);
    EXPECT_EQ(m.selectedName(), "c");
    m.model->select(1);
    EXPECT_EQ(m.selectedName(), "b");

    m.model->setSelected(std::nullopt);
    m.model->step(1);
    EXPECT_EQ(m.selectedName(), "none");
    m.model->setSelected(m.tab("elsewhere")->id);
    m.model->step(1);
    EXPECT_EQ(m.model->current(), nullptr);
}

TEST(TabsModel, AddSelectsClearsActivityAndConnects)
{
    Model m;
    auto first = m.added("first");
    auto second = m.tab("second");
    second->activity.set(true);
    m.model->add(second);
    EXPECT_EQ(m.selectedName(), "second");
    EXPECT_FALSE(second->activity.get());
    EXPECT_TRUE(m.session(second).waitUntilConnecting());
    EXPECT_TRUE(m.connected(second));

    // Selecting clears the mark even when the selection does not change.
    second->activity.set(true);
    m.model->setSelected(second->id);
    EXPECT_FALSE(second->activity.get());
}

TEST(TabsModel, PanesAndRootsCloseThroughEitherPath)
{
    Model m;
    auto root = m.added("root");
    auto left = m.pane(root, "left");
    auto right = m.pane(root, "right");
    root->activeSplit = right;
    const int rootFocus = focusRequests(*root);

    m.model->close(right);   // a pane passed to close() closes only that pane
    EXPECT_EQ(root->splits->size(), 1u);
    EXPECT_EQ(root->splits.get()[0], left);
    EXPECT_TRUE(root->activeSplit.expired());
    EXPECT_EQ(focusRequests(*root), rootFocus + 1);
    EXPECT_EQ(m.session(right).closeCalls(), 1);
    EXPECT_EQ(m.model->tabs->size(), 1u);

    m.model->closePane(root);   // a root passed to closePane() closes the whole tab
    EXPECT_TRUE(m.model->tabs->empty());
    EXPECT_EQ(m.session(root).closeCalls(), 1);
    EXPECT_EQ(m.session(left).closeCalls(), 1);
}

TEST(TabsModel, PopOutMovesTheTabIntoItsWindowUntilTheWindowCloses)
{
    Model m;
    auto a = m.added("a");
    auto b = m.added("b");
    b->customTitle.set("build");
    b->panel.set(SidePanel::Files);
    m.model->popOut(b);
    EXPECT_EQ(m.names(), std::vector<std::string>{"a"});
    EXPECT_EQ(m.selectedName(), "a");
    ASSERT_EQ(m.windows->popOutTitles, std::vector<std::string>{"build · Ostrel"});
    EXPECT_FALSE(b->panel.get().has_value());
    m.model->setSelected(a->id);
    EXPECT_TRUE(b->isFront());

    // Neither a pane, a tab already out, nor close() does anything to it.
    m.model->popOut(b);
    m.model->close(b);
    EXPECT_EQ(m.windows->popOutTitles.size(), 1u);
    EXPECT_EQ(m.session(b).closeCalls(), 0);
    EXPECT_EQ(m.model->separateTabs().size(), 1u);

    m.windows->windows[0]->closeByPerson();
    EXPECT_EQ(m.session(b).closeCalls(), 1);
    EXPECT_TRUE(m.model->separateTabs().empty());
    EXPECT_EQ(m.model->separateWindows(), 0u);
    EXPECT_EQ(m.model->closeWatchers(), 0u);
    EXPECT_EQ(m.names(), std::vector<std::string>{"a"});
    MainQueue::drain();   // the window and watcher are let go on the next turn
}

TEST(TabsModel, PopOutNeedsTheRootState)
{
    Model m;
    auto a = m.added("a");
    m.root.reset();
    m.model->popOut(a);
    EXPECT_EQ(m.names(), std::vector<std::string>{"a"});
    EXPECT_TRUE(m.windows->popOutTitles.empty());
}

TEST(TabsModel, CloseAllEndsSessionsAndWindowsWithoutTheirWatchers)
{
    Model m;
    auto a = m.added("a");
    auto b = m.added("b");
    auto out = m.added("out");
    m.model->popOut(out);
    const auto selected = m.model->selected().get();
    m.model->closeAll();
    for (const auto& tab : {a, b, out})
        EXPECT_EQ(m.session(tab).closeCalls(), 1) << tab->name;   // the watcher would close `out` twice
    EXPECT_EQ(m.windows->closedWindows, 1);
    EXPECT_TRUE(m.model->separateTabs().empty());
    EXPECT_EQ(m.model->separateWindows(), 0u);
    EXPECT_EQ(m.model->closeWatchers(), 0u);
    EXPECT_EQ(m.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.model->selected().get(), selected);
}

TEST(TabsModel, BroadcastReachesConnectedPanesAndPopOutsOnce)
{
    Model m;
    auto a = m.added("a");
    auto pane = m.pane(a, "pane");
    auto other = m.pane(a, "other");
    auto b = m.added("b");
    auto out = m.added("out");
    auto waiting = m.added("waiting", FakeSession::Connect::Wait);
    for (const auto& tab : {a, pane, other, b, out})
        ASSERT_TRUE(m.connected(tab));
    ASSERT_TRUE(m.session(waiting).waitUntilConnecting());
    m.model->popOut(out);

    pane->view().send("ls\r");   // broadcasting is off
    EXPECT_EQ(m.session(pane).written(), "ls\r");
    EXPECT_EQ(m.session(a).written(), "");

    m.model->setBroadcasting(true);
    pane->view().send("pwd\r");
    EXPECT_EQ(m.session(pane).written(), "ls\rpwd\r");
    for (const auto& tab : {a, other, b, out})
        EXPECT_EQ(m.session(tab).written(), "pwd\r") << tab->name;
    EXPECT_EQ(m.session(waiting).written(), "");

    // Text a feature inserts is the tab's own.
    b->insertText("date\r");
    EXPECT_EQ(m.session(a).written(), "pwd\r");
    m.session(waiting).finishConnect();
    ASSERT_TRUE(m.connected(waiting));
    m.model->closeAll();
}

TEST(TabsModel, BroadcastTitleGoesToTheMainWindowOnly)
{
    Model m;
    m.model->setBroadcasting(true);
    m.model->setBroadcasting(true);
    m.model->setBroadcasting(false);
    EXPECT_EQ(m.windows->titles,
              (std::vector<std::string>{"Ostrel (broadcasting)", "Ostrel (broadcasting)", "Ostrel"}));
    m.windows->mainWindow = false;
    m.model->setBroadcasting(true);
    EXPECT_EQ(m.windows->titles.size(), 3u);
    EXPECT_TRUE(m.model->broadcasting().get());
}

TEST(LocalRecipe, SessionOptionsOfEachKindOfLocalTab)
{
    const std::map<std::string, std::string> current{{"HOME", "/home/ana"}, {"PATH", "/usr/bin:/bin"}};

    LocalRecipe admin{true, Zsh, {"-x"}, true, std::nullopt};
    const auto sudo = admin.options(100, 30, current);
    EXPECT_EQ(sudo.executable, "/usr/bin/sudo");
    EXPECT_EQ(sudo.arguments, std::vector<std::string>{"-s"});
    EXPECT_FALSE(sudo.loginShell);
    EXPECT_EQ(sudo.environment, (std::map<std::string, std::string>{{"SHELL", "/usr/bin/zsh"}}));
    EXPECT_FALSE(sudo.workingDirectory.has_value());
    EXPECT_EQ(sudo.columns, 100);
    EXPECT_EQ(sudo.rows, 30);

    LocalRecipe login{false, Bash, {"-l", "-i"}, true, std::map<std::string, std::string>{{"PROMPT_COMMAND", "mine"}, {"TOKEN", "t"}}};
    const auto withLogin = login.options(80, 24, current);
    EXPECT_EQ(withLogin.executable, "/bin/bash");
    EXPECT_EQ(withLogin.arguments, (std::vector<std::string>{"-l", "-i"}));
    EXPECT_TRUE(withLogin.loginShell);
    EXPECT_EQ(withLogin.environment.at("PROMPT_COMMAND"), "mine");   // the login's value wins
    EXPECT_EQ(withLogin.environment.at("TOKEN"), "t");

    LocalRecipe plain{false, Bash, {}, true, std::nullopt};
    EXPECT_TRUE(plain.options(80, 24, current).environment.count("PROMPT_COMMAND"));
    LocalRecipe unhooked{false, Bash, {}, false, std::nullopt};
    EXPECT_TRUE(unhooked.options(80, 24, current).environment.empty());
}

TEST(TabsModel, NewTabsAreNamedAndMarkedByKind)
{
    Model m;
    m.model->newLocalTab(Zsh, AsAdministrator::Yes);
    auto admin = m.model->current();
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->name, "zsh (administrator)");
    EXPECT_EQ(admin->banner.get(), std::optional<std::string>(TabsModel::administratorBanner));
    EXPECT_EQ(admin->shellKind, "zsh");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !m.launched.empty(); }, 10s));
    EXPECT_EQ(m.launched.back().executable, "/usr/bin/sudo");
    EXPECT_EQ(m.launched.back().environment.at("SHELL"), "/usr/bin/zsh");
    EXPECT_EQ(m.root->created, 1);
    EXPECT_EQ(m.root->appearances, 1);

    m.model->openShellWithLogin("Deploy", {{"TOKEN", "x"}});
    EXPECT_EQ(m.model->current()->name, "zsh · Deploy");

    // Splitting or duplicating an administrator tab opens a plain shell of the first profile.
    m.model->split(admin);
    ASSERT_EQ(admin->splits->size(), 1u);
    const auto pane = admin->splits.get()[0];
    EXPECT_EQ(pane->name, "zsh");
    EXPECT_FALSE(pane->banner.get().has_value());
    EXPECT_EQ(pane->owner.lock(), admin);
    EXPECT_EQ(admin->activeSplit.lock(), pane);

    // A pane of a pane goes to the root; the strip and selection stay.
    const auto before = m.names();
    const auto selected = m.model->selected().get();
    m.model->split(pane);
    EXPECT_EQ(admin->splits->size(), 2u);
    EXPECT_TRUE(pane->splits->empty());
    EXPECT_EQ(admin->activeSplit.lock(), admin->splits.get()[1]);
    EXPECT_EQ(m.names(), before);
    EXPECT_EQ(m.model->selected().get(), selected);

    m.model->duplicate(admin);
    EXPECT_EQ(m.model->current()->name, "zsh");
    EXPECT_FALSE(m.model->current()->banner.get().has_value());
    m.model->closeAll();
}

TEST(TabsModel, NoShellsOpensNothing)
{
    auto model = std::make_shared<TabsModel>(std::vector<LocalShellProfile>{});
    model->newLocalTab(std::nullopt, AsAdministrator::No);
    model->openShellWithLogin("x", {});
    EXPECT_TRUE(model->tabs->empty());
}

TEST(TabsModel, LocalClientRunsItsProfileWithItsWords)
{
    Model m;
    ostrel::data::ClientRow client;
    client.id = ostrel::data::Guid::random();
    client.name = "box";
    client.protocol = "local";
    client.options = ostrel::data::JSONValue::parse(R"({"local_profile":"fish","local_args":"-l  -i"})");
    auto tab = m.model->make(client, nullptr);
    EXPECT_EQ(tab->name, "box");
    EXPECT_EQ(tab->clientId, client.id);
    EXPECT_EQ(tab->shellKind, "zsh");   // no fish here: the first shell
}

TEST(TabsModel, RenameTrimsBlanksAndEmptyClears)
{
    struct Case {
        const char* name;
        size_t button;
        std::string typed;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"trimmed", 0, "  Build box  ", "Build box"},
        {"only blanks clear it", 0, " \t ", std::nullopt},
        {"cancel keeps it", 1, "other", "old"},
        {"line breaks stay", 0, "a\n", "a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        auto tab = m.tab("t");
        tab->customTitle.set("old");
        Alert shown;
        m.model->present = [&](const Alert& alert) {
            shown = alert;
            return AlertAnswer{c.button, false, {c.typed}};
        };
        m.model->rename(tab);
        EXPECT_EQ(tab->customTitle.get(), c.after);
        EXPECT_EQ(shown.messageText, "Rename tab");
        EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Rename", "Cancel"}));
        ASSERT_EQ(shown.fields.size(), 1u);
        EXPECT_EQ(shown.fields[0].initial, "old");
    }
}

TEST(TabsModel, RecordingFollowsTheFocusedPane)
{
    Model m;
    auto root = m.added("root");
    auto right = m.pane(root, "right");
    ASSERT_TRUE(m.connected(root));
    ASSERT_TRUE(m.connected(right));
    root->activeSplit = right;
    std::vector<std::string> told;
    m.model->present = [&](const Alert& alert) {
        told.push_back(alert.informativeText);
        return AlertAnswer{0, false, {}};
    };
    m.model->toggleRecording(root);
    EXPECT_TRUE(right->isRecording.get());
    EXPECT_FALSE(root->isRecording.get());
    m.model->toggleRecording(root);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].rfind("Recording this tab to:\n\n", 0), 0u);
    EXPECT_EQ(told[1].rfind("Recording saved:\n\n", 0), 0u);
    EXPECT_NE(told[1].find("\n\nPlay it with any asciinema player."), std::string::npos);

    m.model->toggleLog(right);
    EXPECT_TRUE(right->isLogging.get());
    EXPECT_EQ(told.back().rfind("Everything this tab prints is now saved to:\n\n", 0), 0u);
    m.model->closeAll();
}

TEST(TabsModel, AdoptedCallbacksAnswerFromTheVault)
{
    Model m;
    ostrel::data::ClientRow telnet;
    telnet.id = ostrel::data::Guid::random();
    telnet.protocol = "telnet";
    telnet.options = ostrel::data::JSONValue::parse(R"({"elevation":"on"})");
    m.root->clients = {telnet};
    m.root->passwords[telnet.id] = "hunter2";
    auto tab = SessionTab::create("t", telnet.id, std::nullopt, std::nullopt, nullptr);
    m.model->adopt(tab);
    EXPECT_FALSE(tab->sudoActive());
    EXPECT_EQ(tab->sudoSecret(), "hunter2");
    tab->onAudit("session.connect", ostrel::data::JSONValue::parse("{}"));
    EXPECT_EQ(m.root->audits, std::vector<std::string>{"session session.connect t"});

    // Front only while selected and no page covers the terminal area.
    m.model->add(tab);
    EXPECT_TRUE(tab->isFront());
    m.root->page = true;
    EXPECT_FALSE(tab->isFront());
    m.root.reset();
    EXPECT_TRUE(tab->isFront());   // without a root state the page condition counts as met
    EXPECT_EQ(tab->sudoSecret(), std::nullopt);
    m.model->closeAll();
}

TEST(TabsModel, WithoutARootTabsAreStillWired)
{
    auto model = std::make_shared<TabsModel>(std::vector{Zsh});
    auto tab = model->makeLocal(Zsh, "zsh", {}, std::nullopt, std::nullopt, AsAdministrator::No);
    EXPECT_TRUE(tab->sudoActive);
    EXPECT_FALSE(tab->sudoActive());
    EXPECT_EQ(tab->sudoSecret(), std::nullopt);
    EXPECT_FALSE(tab->isFront());
    model.reset();
    EXPECT_FALSE(tab->isFront());
}

TEST(TabsModel, ClientTabsConnectThroughTheLauncherAndDuplicateWithANewSession)
{
    Model m;
    auto launcher = std::make_shared<FakeLauncher>();
    m.root->launcher = launcher;
    ostrel::data::ClientRow client;
    client.id = ostrel::data::Guid::random();
    client.name = "web-01";
    client.protocol = "ssh";
    client.color = "#FF3366";
    client.options = ostrel::data::JSONValue::parse(R"({"startup_command":"uptime"})");
    auto tab = m.model->make(client, launcher);
    EXPECT_EQ(tab->name, "web-01");
    EXPECT_EQ(tab->color, client.color);
    EXPECT_EQ(tab->startupCommand, "uptime");
    EXPECT_FALSE(tab->shellKind.has_value());
    m.model->add(tab);
    ASSERT_TRUE(m.connected(tab));
    EXPECT_EQ(launcher->made, std::vector<std::string>{"web-01"});
    EXPECT_EQ(launcher->connectedClients, std::vector<std::string>{"web-01"});

    m.model->duplicate(tab);
    ASSERT_EQ(m.model->tabs->size(), 2u);
    auto copy = m.model->current();
    EXPECT_NE(copy, tab);
    EXPECT_EQ(copy->clientId, client.id);
    ASSERT_TRUE(m.connected(copy));
    EXPECT_EQ(launcher->made.size(), 2u);

    // Splitting makes a pane on a new session of the same client.
    m.model->split(tab);
    ASSERT_TRUE(m.connected(tab->splits.get().at(0)));
    EXPECT_EQ(launcher->made.size(), 3u);
    EXPECT_EQ(tab->splits.get()[0]->clientId, client.id);

    // Without the launcher the client tab's duplicate is a local shell.
    m.root->launcher.reset();
    m.model->duplicate(tab);
    EXPECT_EQ(m.model->current()->name, "zsh");
    EXPECT_FALSE(m.model->current()->clientId.has_value());
    m.model->closeAll();
}
