#include "Ostrel/tests/TabViewsFixture.h"
#include "Ostrel/Tabs/AppTabsRoot.h"
#include "Ostrel/Tabs/TabListAdapter.h"

#include "OstrelAppCore/Workspace/Workspace.h"

using namespace ostrel::app;
using namespace ostrel::app::test;

TEST(TabListAdapter, TheRootStatesViewOfTheTabsActsOnTheModel)
{
    TabViewsFixture f;
    auto a = f.added("a");
    auto b = f.added("b", "ssh");
    TabsList list(f.model);

    const auto items = list.tabs();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->id(), ostrel::data::Guid(a->id));
    EXPECT_EQ(items[1]->client()->protocol, "ssh");
    EXPECT_EQ(list.current()->id(), ostrel::data::Guid(b->id));
    list.select(items[0]->id());
    EXPECT_EQ(f.model->current(), a);

    // Text handed over as typed reaches the session and the broadcast; written text only the session.
    list.setBroadcasting(true);
    items[0]->send("ls\r");
    EXPECT_EQ(f.session(a).written(), "ls\r");
    EXPECT_EQ(f.session(b).written(), "ls\r");
    items[1]->write("x");
    EXPECT_EQ(f.session(b).written(), "ls\rx");
    EXPECT_EQ(f.session(a).written(), "ls\r");

    list.split(items[0]);
    ASSERT_EQ(a->splits->size(), 1u);
    const auto pane = list.current()->activeSplit();
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->owner()->id(), items[0]->id());
    list.closePane(pane);
    EXPECT_TRUE(a->splits->empty());

    list.close(items[1]);
    EXPECT_EQ(f.model->tabs->size(), 1u);
    EXPECT_EQ(f.session(b).closeCalls(), 1);
}

TEST(TabListAdapter, ClosingAllForSignOutLeavesNoTabBehind)
{
    TabViewsFixture f;
    auto a = f.added("a");
    auto b = f.added("b", "ssh");
    TabsList list(f.model);

    list.closeAll();
    EXPECT_EQ(f.session(a).closeCalls(), 1);
    EXPECT_EQ(f.session(b).closeCalls(), 1);
    EXPECT_TRUE(f.model->tabs->empty());
    EXPECT_EQ(f.model->selected().get(), std::nullopt);
    EXPECT_EQ(list.current(), nullptr);
}

TEST(AppTabsRoot, NewTabsMeetTheRootStatesHooksAndVault)
{
    qtApp();
    auto app = AppState::make({"--demo"});   // signed in, with the demo's clients
    ASSERT_TRUE(app->workspace.get());
    auto root = std::make_shared<AppTabsRoot>(app);
    int created = 0;
    app->tabCreated.push_back([&](TabItem&) { ++created; });
    app->terminal().tabActions.emplace_back("Only for ssh", [](TabItem&) {},
                                            [](const TabItem& tab) { return tab.client() && tab.client()->protocol == "ssh"; });
    app->terminal().tabActions.emplace_back("Everywhere", [](TabItem&) {});

    auto model = std::make_shared<TabsModel>(std::vector<ostrel::sessions::LocalShellProfile>{});
    model->app = root;
    app->page.set(Page::Home);
    auto tab = model->makeLocal({"sh", "sh", "/bin/sh", {}}, "sh", {}, std::nullopt, std::nullopt, AsAdministrator::No);
    EXPECT_EQ(created, 1);
    model->setSelected(tab->id);
    EXPECT_FALSE(tab->isFront());   // a page covers the terminal area
    app->page.set(std::nullopt);
    EXPECT_TRUE(tab->isFront());

    const auto clients = root->savedClients();
    EXPECT_FALSE(clients.empty());
    EXPECT_TRUE(root->hasVault());
    EXPECT_EQ(root->savedClient(clients.front().id)->name, clients.front().name);
    std::vector<std::string> titles;
    for (const auto& entry : root->tabActions(tab))
        titles.push_back(entry.title);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Everywhere"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Only for ssh"), 0);
    EXPECT_TRUE(root->hasExplainHook());   // the assistant feature explains failed commands

    // The session's commands reach the vault's history.
    tab->commandRun.front()("make test");
    bool found = false;
    for (const auto& row : app->workspace.get()->history(50))
        found = found || row.command == "make test";
    EXPECT_TRUE(found);
}
