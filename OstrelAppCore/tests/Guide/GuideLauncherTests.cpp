#include "OstrelAppCore/Guide/GuideLauncher.h"

#include "GuideFixtures.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ostrel::core;
using namespace ostrel::core::testing;
using ostrel::testsupport::TempDir;
using State = GuideLauncher::State;
namespace fs = std::filesystem;

namespace {

struct FakeOpener : BrowserOpener {
    std::optional<std::string> defaultId;
    std::vector<std::string> installed;
    bool fails = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> opened;

    std::optional<std::string> defaultBrowserId() override { return defaultId; }
    bool isInstalled(const std::string& id) override
    {
        return std::find(installed.begin(), installed.end(), id) != installed.end();
    }
    void open(const std::string& address, const std::optional<std::string>& id) override
    {
        if (fails)
            throw BrowserOpenError("no");
        opened.emplace_back(address, id);
    }
};

const std::string fallback = "Open this Help topic and follow the steps there: https://ostrel.invalid/help/bank";

struct LaunchSetup {
    TempDir dir{"ostrel-launch"};
    fs::path home = dir / "home";
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<GuideService> service;
    std::vector<std::string> asked;
    bool answer = true;
    std::vector<std::string> origins = GuideSettings::allowedOrigins();
    std::string exe = "/usr/bin/ostrel";

    LaunchSetup()
    {
        fs::create_directories(home);
        GuideService::Options options;
        options.socket = (dir / "guide.sock").string();
        service = std::make_shared<GuideService>(options);
    }
    GuideFlow flow()
    {
        auto catalog = std::make_shared<const GuideCatalog>(std::vector<Guide>{goodGuide()});
        HostRegistration registration(home.string(), exe, [this] { return origins; });
        GuideLauncher launcher(service, registration, opener, catalog, [this](const std::string& title, const std::string&) {
            asked.push_back(title);
            return answer;
        });
        return GuideFlow(service, launcher, catalog);
    }
};

} // namespace

TEST(GuideLauncher, EachResultAndItsMessage)
{
    {
        LaunchSetup s;
        auto flow = s.flow();
        EXPECT_EQ(flow.buttonText("other"), std::nullopt);
        EXPECT_EQ(flow.buttonText("bank"), "Help me get a Bank token");
        EXPECT_EQ(flow.press("other"), (GuideLauncher::Result{State::NoGuide, ""}));
        s.answer = false;
        EXPECT_EQ(flow.press("bank"), (GuideLauncher::Result{State::Cancelled, ""}));
        EXPECT_EQ(s.asked, std::vector<std::string>{"Help me get a Bank token"});
        EXPECT_TRUE(s.opener->opened.empty());
        EXPECT_FALSE(fs::exists(s.home / ".config"));
        EXPECT_EQ(flow.stripText(std::chrono::system_clock::now()), "");
    }
    {
        LaunchSetup s;   // no browser used: the page opens in the default browser
        auto flow = s.flow();
        const auto result = flow.press("bank");
        EXPECT_EQ(result.state, State::NoBrowser);
        EXPECT_EQ(result.message, "The guide needs Chromium or Firefox, and Ostrel found neither used on this computer, so "
                                  "nothing can point at the page for you. The page is open in your browser. " + fallback);
        EXPECT_EQ(s.opener->opened, (decltype(s.opener->opened){{"https://www.bank.example/settings", std::nullopt}}));
        EXPECT_EQ(flow.stripText(std::chrono::system_clock::now()), result.message);
        flow.serviceChanged();
        EXPECT_EQ(flow.note(), std::nullopt);
    }
    {
        LaunchSetup s;
        s.origins.clear();
        fs::create_directories(s.home / ".config/chromium");
        const auto result = s.flow().press("bank");
        EXPECT_EQ(result.state, State::NoExtension);
        EXPECT_EQ(result.message, "The Ostrel browser extension is not available yet, so nothing can point at the page for "
                                  "you. The page is open in your browser. " + fallback);
        EXPECT_EQ(s.opener->opened.size(), 1u);
    }
    {
        LaunchSetup s;
        s.exe = "ostrel";
        fs::create_directories(s.home / ".config/chromium");
        EXPECT_EQ(s.flow().press("bank").message, "Ostrel could not set up the browser link (the program's address is not "
                                                  "an absolute path). " + fallback);
        EXPECT_TRUE(s.opener->opened.empty());
    }
    {
        LaunchSetup s;
        s.opener->fails = true;
        EXPECT_EQ(s.flow().press("bank"), (GuideLauncher::Result{State::Failed, "Ostrel could not open your browser. " + fallback}));
    }
}

TEST(GuideLauncher, StartsInTheChosenBrowserAndTheStripFollowsTheSession)
{
    LaunchSetup s;
    fs::create_directories(s.home / ".config/chromium");
    fs::create_directories(s.home / ".mozilla/firefox");
    s.opener->defaultId = "other.desktop";
    s.opener->installed = {"firefox.desktop"};
    auto flow = s.flow();
    const auto result = flow.press("bank");
    ASSERT_EQ(result.state, State::Started);
    EXPECT_EQ(result.message, "Guide running. Finish or cancel when you are done.");
    EXPECT_EQ(result.browser, GuideBrowser::Firefox);
    EXPECT_EQ(s.opener->opened.back().second, "firefox.desktop");
    EXPECT_TRUE(flow.isRunning());

    const auto started = result.session->startedAt;
    EXPECT_EQ(flow.stripText(started + std::chrono::seconds(7)), "Waiting for the browser extension.");
    EXPECT_EQ(flow.stripText(started + std::chrono::seconds(8)), "No browser extension answered. " + fallback);

    // A second press opens the page again and cannot start a second guide.
    const auto again = flow.press("bank");
    EXPECT_EQ(again.message, "Ostrel could not start the guide: A guide is already running. " + fallback);
    EXPECT_EQ(s.opener->opened.size(), 2u);
    flow.serviceChanged();
    EXPECT_EQ(flow.note(), again.message);   // kept while a guide runs

    flow.finish();
    EXPECT_FALSE(flow.isRunning());
    EXPECT_EQ(flow.stripText(started), "Guide finished. Paste the token into the token box here, then save.");
    flow.serviceChanged();
    EXPECT_EQ(flow.note(), std::nullopt);
    flow.close();
}

TEST(GuideLauncher, ChoosesTheBrowserAndWordsEveryEnd)
{
    const auto installed = [](std::vector<std::string> ids) {
        return [ids](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    };
    const std::vector<GuideBrowser> both = {GuideBrowser::Chromium, GuideBrowser::Firefox};
    EXPECT_EQ(GuideLauncher::chooseBrowser(both, "firefox-esr.desktop", installed({})), GuideBrowser::Firefox);
    EXPECT_EQ(GuideLauncher::chooseBrowser(both, "other.desktop", installed({"firefox.desktop"})), GuideBrowser::Firefox);
    EXPECT_EQ(GuideLauncher::chooseBrowser(both, std::nullopt, installed({"chromium.desktop", "firefox.desktop"})),
              GuideBrowser::Chromium);
    EXPECT_EQ(GuideLauncher::chooseBrowser(both, "other.desktop", installed({})), std::nullopt);
    EXPECT_EQ(GuideLauncher::chooseBrowser({}, "chromium.desktop", installed({"chromium.desktop"})), std::nullopt);

    const auto now = std::chrono::system_clock::now();
    GuideSession session(goodGuide(), now, now);
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> ends = {
        {"finished", std::nullopt, "Guide finished. Paste the token into the token box here, then save."},
        {"cancelled", std::nullopt, "Guide cancelled."},
        {"timeout", std::nullopt, "Guide ended: 30 minutes passed."},
        {"error", "A message was empty.", "Guide stopped: A message was empty."},
        {"refused", std::nullopt, "Guide stopped."},
    };
    for (const auto& [reason, error, text] : ends) {
        session.endedBecause = reason;
        session.error = error;
        EXPECT_EQ(GuideLauncher::statusLine(session, now), text) << reason;
    }
    session.endedBecause.reset();
    session.extensionSeen = true;
    session.step = "open-tokens";
    EXPECT_EQ(GuideLauncher::statusLine(session, now + std::chrono::minutes(5)), "Step 2 of 3.");
}
