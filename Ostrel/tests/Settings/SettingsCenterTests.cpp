#include "FakeTabs.h"
#include "QtApp.h"

#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <deque>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

class Answers : public AlertPresenter {
public:
    std::deque<size_t> presses;
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        AlertAnswer answer;
        if (!presses.empty()) {
            answer.button = presses.front();
            presses.pop_front();
        }
        return answer;
    }
};

class SettingsService : public testing::Test {
protected:
    SettingsService()
    {
        qtApp();
        Prompts::setPresenter(answers);
        SettingsCenter::setOpenUrl([this](const std::string& url) { opened.push_back(url); });
        SettingsCenter::setInform([this](const std::string& text) { informed.push_back(text); });
        SettingsCenter::setChecker([this](const core::AppVersion&) {
            ++checks;
            return release;
        });
    }
    ~SettingsService() override
    {
        Prompts::setPresenter(nullptr);
        SettingsCenter::setOpenUrl(nullptr);
        SettingsCenter::setInform(nullptr);
        SettingsCenter::setChecker(nullptr);
    }
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    std::vector<std::string> opened, informed;
    std::optional<core::UpdateInfo> release;
    int checks = 0;
};

core::UpdateInfo releaseAt(std::string url, std::string notes = {})
{
    return {*core::AppVersion::parse("99.1.2"), std::move(url), std::move(notes), std::nullopt};
}

} // namespace

TEST_F(SettingsService, TheUpdateCheckRunsOnceOutsideTheDemoAndOpensOnlyHttps)
{
    release = releaseAt("HTTPS://ostrel.app/download/", "Faster scrolling.");
    auto app = AppState::make({"ostrel"});   // not signed in; a service made by hand
    auto center = std::make_shared<SettingsCenter>(app, SettingsFeature::settings({}));
    center->start();
    ASSERT_TRUE(waitFor([&] { return center->updateChecked.get(); }));
    EXPECT_EQ(checks, 1);
    ASSERT_TRUE(center->update.get());

    answers->presses = {0};
    center->openUpdate();
    ASSERT_EQ(answers->shown.size(), 1u);
    EXPECT_EQ(answers->shown[0].messageText, "Update Ostrel");
    const auto& message = answers->shown[0].informativeText;
    EXPECT_EQ(message.rfind("Version 99.1.2 is available (you have ", 0), 0u);
    EXPECT_NE(message.find(").\n\nFaster scrolling.\n\nOpen the download page?"), std::string::npos);
    EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://ostrel.app/download/"}));

    // Not https: asked, never opened. Without notes: no blank block.
    center->update.set(releaseAt("http://ostrel.app/download/"));
    answers->presses = {0};
    center->openUpdate();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_NE(answers->shown[1].informativeText.find(").\n\nOpen the download page?"), std::string::npos);

    // The demo checks nothing.
    auto demo = AppState::make({"--demo"});   // starts no check at all
    EXPECT_FALSE(demo->settingsCenter()->updateChecked.get());
    EXPECT_EQ(checks, 1);
}

TEST_F(SettingsService, TextGoesOntoTheRightPromptSafely)
{
    auto app = AppState::make({"--demo"});
    auto tabs = std::make_shared<FakeTabs>();
    app->tabs = tabs;
    const auto center = app->settingsCenter();

    center->insertIntoTerminal("ls");
    EXPECT_EQ(informed, (std::vector<std::string>{SettingsCenter::noTerminal}));

    auto first = std::make_shared<FakeTab>(std::nullopt, "first");
    auto connecting = std::make_shared<FakeTab>(std::nullopt, "connecting");
    auto ended = std::make_shared<FakeTab>(std::nullopt, "ended");
    connecting->isConnecting = true;
    ended->isEnded = true;
    tabs->list = {first, connecting, ended};
    tabs->selected = ended;
    app->page.set(Page::Snippets);
    center->insertIntoTerminal("ls -l");
    EXPECT_EQ(first->sent, (std::vector<std::string>{"ls -l"}));   // the last usable tab
    EXPECT_EQ(tabs->selected, first);
    EXPECT_FALSE(first->activity);
    EXPECT_EQ(app->page.get(), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return first->focuses == 1; }));

    // Line breaks without bracketed paste are confirmed first; declined, nothing is typed.
    answers->presses = {1};
    center->insertIntoTerminal("cd /\nrm -rf tmp");
    EXPECT_EQ(first->sent.size(), 1u);
    ASSERT_EQ(answers->shown.size(), 1u);
    // With bracketed paste the text goes as one paste, and an end marker inside cannot break out.
    first->bracketed = true;
    center->insertIntoTerminal("a\n\x1b[201~b");
    EXPECT_EQ(first->sent.back(), "\x1b[200~a\nb\x1b[201~");
    EXPECT_EQ(answers->shown.size(), 1u);

    // A snippet without blanks is typed at once.
    center->useSnippet("list", "ls -a");
    EXPECT_EQ(first->sent.back(), "\x1b[200~ls -a\x1b[201~");
}

TEST_F(SettingsService, LooksFollowTheClientAndTabOverrides)
{
    auto app = AppState::make({"--demo"});
    auto tabs = std::make_shared<FakeTabs>();
    app->tabs = tabs;
    const auto center = app->settingsCenter();
    auto tab = std::make_shared<FakeTab>(clientWith("ssh"));
    auto split = std::make_shared<FakeTab>();
    tab->splitPanes = {split};
    tabs->list = {tab};
    center->tabLooks[split->id()] = core::TerminalLook{};   // a split's id is not kept
    center->tabLooks[data::Guid::random()] = core::TerminalLook{};   // a closed tab's entry
    center->tabLooks[tab->id()] = core::TerminalLook{};
    center->reapplyLooks();
    EXPECT_EQ(center->tabLooks.size(), 1u);
    EXPECT_EQ(center->tabLooks.count(tab->id()), 1u);
    EXPECT_EQ(tab->looks.size(), 1u);
    EXPECT_EQ(split->looks.size(), 1u);
}

TEST_F(SettingsService, PinningTwiceLeavesOneFavouriteAndAStaleOneIsExplained)
{
    auto app = AppState::make({"--demo"});
    ASSERT_TRUE(app);
    const auto workspace = app->workspace.get();
    ASSERT_TRUE(workspace);
    const auto center = app->settingsCenter();
    const auto client = clientWith("ssh", "web");
    ASSERT_EQ(app->clientActions[0].title, "Pin to favourites");
    EXPECT_TRUE(app->clientActions[0].appliesTo(client));
    center->pin(client);
    // Once pinned the entry is no longer offered, where it did nothing.
    EXPECT_FALSE(app->clientActions[0].appliesTo(client));
    app->clientActions[0].run(client);   // "Pin to favourites" again
    std::vector<data::FavoriteRow> favorites;   // the demo has its own favourite too
    for (const auto& favorite : workspace->favorites())
        if (favorite.refId == client.id)
            favorites.push_back(favorite);
    ASSERT_EQ(favorites.size(), 1u);
    EXPECT_EQ(favorites[0].kind, "client");
    EXPECT_EQ(favorites[0].label, "web");

    // The client is not in the vault: the favourite points at nothing.
    center->run(favorites[0]);
    EXPECT_EQ(informed, (std::vector<std::string>{SettingsCenter::staleFavorite}));
    // A transfer favourite without a client opens the transfer page.
    data::FavoriteRow transfer;
    transfer.kind = "transfer";
    center->run(transfer);
    EXPECT_EQ(app->page.get(), Page::Transfer);

    // A pinned client's menu offers its removal, and only then.
    ASSERT_EQ(app->clientActions[1].title, "Remove from favourites");
    EXPECT_TRUE(app->clientActions[1].appliesTo(client));
    app->clientActions[1].run(client);
    for (const auto& favorite : workspace->favorites())
        EXPECT_NE(favorite.refId, client.id);
    EXPECT_FALSE(app->clientActions[1].appliesTo(client));
    EXPECT_TRUE(app->clientActions[0].appliesTo(client));
    EXPECT_FALSE(workspace->favorites().empty());   // the demo's own favourite stays
}

TEST_F(SettingsService, TheThemeSwitchWinsAtEverySettingsChange)
{
    auto app = AppState::make({"ostrel", "--demo", "--theme", "light"});
    EXPECT_EQ(ThemeController::effective(), "light");   // applied at install
    auto& settings = app->settingsCenter()->settings;   // process-wide: outlives the root state
    ThemeController::apply("dark");
    settings.setTheme(settings.theme() == "dark" ? "system" : "dark");   // a change the file records
    EXPECT_TRUE(test::waitFor([] { return ThemeController::effective() == "light"; }));
    app.reset();
    settings.setTheme("dark");
    ThemeController::apply("dark");   // the process's theme as the other tests expect it
}
