#include "QtApp.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Home/HomePage.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/UI/Theme.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;

TEST(RootWindowHost, TheDemoReachesTheMainViewOverTheRootState)
{
    test::qtApp();
    ThemeController::apply("dark");
    const auto app = AppState::make({"ostrel", "--demo"});
    RootWindowHost host(app);
    int changes = 0;
    host.observe([&] { ++changes; });

    ASSERT_TRUE(host.workspace());
    EXPECT_TRUE(host.hasSettingsCenter());
    EXPECT_EQ(host.page(), Page::Home);
    std::vector<std::string> home;
    for (const auto& button : host.homeActions())
        home.push_back(button.title);
    EXPECT_EQ(home, (std::vector<std::string>{"Scan network", "Import clients…", "Move hosts"}));
    std::vector<std::string> menu;
    for (const auto& action : host.clientActions())
        menu.push_back(action.title);
    EXPECT_EQ(menu, (std::vector<std::string>{"Pin to favourites", "Remove from favourites", "Duplicate", "Appearance…", "Files", "Tunnels…"}));

    MainView view(host, nullptr);
    view.resize(1200, 760);
    view.show();
    test::waitFor([&] { return view.pageHost() != nullptr; });
    ASSERT_TRUE(view.pageHost());
    EXPECT_NE(dynamic_cast<HomePage*>(view.pageHost()->view()), nullptr);

    host.setPage(Page::Settings);
    EXPECT_GE(changes, 1);
    EXPECT_EQ(app->page.get(), Page::Settings);

    // Signing out from the window ends the signed-in period; the demo's made-up person cannot
    // sign in again, so a new demo period follows over a new vault, never a dead screen.
    const auto before = app->workspace.get()->session().profile()->userId;
    host.signOut();
    EXPECT_TRUE(test::waitFor([&] {
        return app->signedIn.get() && host.workspace() && app->session->profile()
            && app->session->profile()->userId != before;
    })) << app->signedIn.get() << " " << (host.workspace() != nullptr);
    EXPECT_EQ(host.workspace()->clients().size(), 3u);
    EXPECT_EQ(host.page(), Page::Home);
}
