#include "Ostrel/tests/TabViewsFixture.h"
#include "Ostrel/views/TabListAdapter.h"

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
