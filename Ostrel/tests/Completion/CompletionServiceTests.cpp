// The completion service and the tab host: where the specifications are found, which tabs get
// a controller and when closed ones go, the snippet library kept equal to the workspace's, the
// history seed, and the saved hosts offered.

#include "CompletionFixture.h"

#include "Ostrel/Completion/CompletionService.h"
#include "Ostrel/Completion/TerminalFeature.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "testsupport/TempHome.h"

#include <fstream>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace fs = std::filesystem;

namespace {

void plantSpecs(const fs::path& folder)
{
    fs::create_directories(folder / "specs");
    std::ofstream(folder / "specs" / "INDEX.json") << R"({"specs": ["git"]})";
    std::ofstream(folder / "specs" / "git.json") << R"({"name": "git"})";
}

CompletionController::Environment testEnvironment(std::shared_ptr<FakeTimers> timers)
{
    CompletionController::Environment environment;
    environment.makeSurface = [](SessionTab&, CompletionPopupModel&) { return std::make_unique<FakeSurface>(); };
    environment.timers = std::move(timers);
    return environment;
}

std::shared_ptr<SessionTab> tabFor(std::optional<std::string> protocol)
{
    auto tab = SessionTab::create("tab", protocol ? std::optional(data::Guid::random()) : std::nullopt, std::nullopt,
                                  std::nullopt, [](int64_t, int64_t) { return std::make_shared<FakeSession>(); });
    if (protocol) {
        data::ClientRow row;
        row.id = *tab->clientId;
        row.protocol = *protocol;
        tab->client = row;
    }
    return tab;
}

} // namespace

TEST(CompletionService, FindsSpecificationsUpwardFromTheProgramNeverInTheWorkingFolder)
{
    testsupport::TempDir dir{"ostrel-find-specs"};
    const fs::path program = dir / "a" / "b" / "c" / "d" / "e" / "f" / "bin";
    fs::create_directories(program);
    plantSpecs(dir / "a" / "b");
    const auto found = CompletionService::findSpecs(std::nullopt, program, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->directory(), dir / "a" / "b" / "specs");
    EXPECT_FALSE(CompletionService::findSpecs(std::nullopt, program, false));   // a release build looks beside it only
    EXPECT_FALSE(CompletionService::findSpecs(std::nullopt, program / "g" / "h" / "i", true));   // nine folders away

    // The resources come first.
    plantSpecs(dir / "resources");
    EXPECT_EQ(*CompletionService::findSpecs(dir / "resources", program, true)->directory(), dir / "resources" / "specs");

    // A "specs" folder where the program is started decides nothing.
    testsupport::TempDir elsewhere{"ostrel-cwd-specs"};
    plantSpecs(elsewhere.path());
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere.path());
    const auto planted = CompletionService::findSpecs(std::nullopt, dir / "x", true);
    const auto standard = CompletionService::findSpecs();
    fs::current_path(before);
    EXPECT_FALSE(planted);
    ASSERT_TRUE(standard);   // the source tree's, in this developer build
    EXPECT_NE(*standard->directory(), elsewhere.path() / "specs");
}

TEST(CompletionService, AttachesTrackedTabsAndDropsClosedOnesAtTheNextAttach)
{
    qtApp();
    auto app = AppState::make({"ostrel", "--demo"});
    auto timers = std::make_shared<FakeTimers>();
    CompletionService service(*app, testEnvironment(timers), complete::SpecStore::fromApplicationDirectory());

    struct Case { std::optional<std::string> protocol; bool attached; };
    const Case cases[] = {{"ssh", true}, {"local", true}, {std::nullopt, true},
                          {"telnet", false}, {"serial", false}, {"raw", false}};
    std::vector<std::shared_ptr<SessionTab>> tabs;
    for (const auto& c : cases) {
        auto tab = tabFor(c.protocol);
        service.attach(tab, *app);
        EXPECT_EQ(service.controller(tab->id) != nullptr, c.attached) << c.protocol.value_or("(no client)");
        tabs.push_back(tab);
    }
    EXPECT_EQ(service.controllers.size(), 3u);
    const auto closed = tabs[0]->id;
    tabs[0].reset();
    EXPECT_TRUE(service.controller(closed));   // closing alone drops nothing
    service.attach(tabFor("ssh"), *app);
    EXPECT_FALSE(service.controller(closed));
    EXPECT_EQ(service.controllers.size(), 3u);

    // Without specifications no tab gets completion.
    CompletionService none(*app, testEnvironment(timers), nullptr);
    auto tab = tabFor("ssh");
    none.attach(tab, *app);
    EXPECT_TRUE(none.controllers.empty());
}

TEST(CompletionService, SnippetsFollowTheWorkspace)
{
    qtApp();
    auto app = AppState::make({"ostrel", "--demo"});
    auto workspace = app->workspace.get();
    for (const auto& row : workspace->snippets())
        workspace->deleteSnippet(row.id);
    workspace->saveSnippet(std::nullopt, "Deploy", "make deploy", "Ship it");
    workspace->saveSnippet(std::nullopt, "deploy", "make other", "");
    workspace->saveSnippet(std::nullopt, "logs", "journalctl -f", "");
    CompletionService service(*app, testEnvironment(std::make_shared<FakeTimers>()), nullptr);
    service.syncSnippets(*app);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& s : service.snippets->all())
            out.push_back(complete::toUtf8(s->name) + "=" + complete::toUtf8(s->templateText));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Deploy=make deploy", "logs=journalctl -f"}));
    EXPECT_EQ(service.snippets->find(u"Deploy")->description, std::optional<complete::Text>(u"Ship it"));
    EXPECT_EQ(service.snippets->find(u"logs")->description, std::nullopt);

    // Edited and deleted in the workspace: the same in the library.
    for (const auto& row : workspace->snippets()) {
        if (row.name == "logs")
            workspace->saveSnippet(row.id, "logs", "journalctl -n 50", "");
        if (row.name == "deploy" || row.name == "Deploy")
            workspace->deleteSnippet(row.id);
    }
    service.syncSnippets(*app);
    EXPECT_EQ(names(), std::vector<std::string>{"logs=journalctl -n 50"});
}

TEST(CompletionService, SeedsTheNewestHistoryRows)
{
    qtApp();
    auto app = AppState::make({"ostrel", "--demo"});
    auto workspace = app->workspace.get();
    const auto client = data::Guid::random();
    for (int i = 0; i < 2500; ++i)
        workspace->addHistory(i % 2 ? std::optional(client) : std::nullopt, "cmd " + std::to_string(i),
                          i == 2499 ? std::optional<int64_t>(127) : std::nullopt);
    CompletionService service(*app, testEnvironment(std::make_shared<FakeTimers>()), nullptr);
    const auto rows = workspace->history(5000);
    const size_t seeded = std::min<size_t>(rows.size(), 2000);
    EXPECT_EQ(service.history->count(), static_cast<int64_t>(seeded));
    // The newest are in, the oldest beyond the seed are not; client ids are lower-case text.
    EXPECT_EQ(service.history->rank(u"cmd 499", std::nullopt, 5).size(), 0u);
    const auto near = service.history->rank(u"cmd 249", complete::fromUtf8(client.description()), 20);
    ASSERT_FALSE(near.empty());
    EXPECT_TRUE(std::any_of(near.begin(), near.end(), [](const auto& m) { return m.usedOnCurrentHost; }));
    EXPECT_EQ(near.back().command, u"cmd 2499");   // its last run failed with 127: ranked far down
}

TEST(TabCompletionHost, SavedHosts)
{
    auto row = [](const char* name, const char* protocol, std::optional<std::string> host,
                  std::optional<int64_t> port = std::nullopt) {
        data::ClientRow r;
        r.id = data::Guid::random();
        r.name = name;
        r.protocol = protocol;
        r.host = std::move(host);
        r.port = port;
        r.username = "ana";
        return r;
    };
    const auto clients = std::vector<data::ClientRow>{
        row("Build box", "ssh", "web01", 2222), row("Webserver", "ssh", "10.0.0.8"), row("Alias only", "ssh", "db.lan"),
        row("No host", "ssh", ""), row("Telnet", "telnet", "web02")};
    const auto hosts = TabCompletionHost::savedHosts(clients);
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].id, complete::fromUtf8(clients[0].id.description()));
    EXPECT_EQ(hosts[0].port, 2222);
    EXPECT_EQ(hosts[1].port, 22);
    EXPECT_EQ(hosts[0].user, std::optional<complete::Text>(u"ana"));
    EXPECT_EQ(hosts[0].aliases, std::vector<complete::Text>{u"Build box"});

    TabCompletionHost host;
    auto withAlias = hosts;
    withAlias[2].aliases = {u"webstore"};
    host.setHosts(withAlias);
    EXPECT_EQ(host.findSavedHosts(u"").size(), 3u);
    std::vector<complete::Text> found;
    for (const auto& h : host.findSavedHosts(u"WEB"))
        found.push_back(h.name);
    EXPECT_EQ(found, (std::vector<complete::Text>{u"Build box", u"Webserver"}));
    // Without a controller the listings are empty.
    EXPECT_TRUE(host.listDirectory({u".", u"", false}, {}).entries.empty());
    EXPECT_TRUE(host.listRemoteDirectory(hosts[0].id, {u".", u"", false}, {}).entries.empty());
}

TEST(TerminalFeature, InstallsTheServiceAndAttachesNewTabs)
{
    qtApp();
    auto app = AppState::make({"ostrel", "--demo"});   // the features are installed at sign-in
    ASSERT_TRUE(app->completion());
    EXPECT_TRUE(app->completion()->specs);
    EXPECT_EQ(app->services.terminalHooks.get(), &app->terminal());
    ASSERT_FALSE(app->tabCreated.empty());
}
