// The guide strip over a guide's life, its controller, the account dialogs that carry it, and
// the system browser against a made-up desktop.

#include "QtApp.h"

#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Guide/GuideStrip.h"
#include "Ostrel/Guide/SystemBrowser.h"
#include "Ostrel/SignIn/SignInPage.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Guide/GuideMessages.h"
#include "testsupport/TempHome.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace fs = std::filesystem;

namespace {

const char* guideText = R"({"format":1,"service":"github","name":"GitHub","tokenKind":"token","sites":["github.com"],
    "startUrl":"https://github.com/settings/tokens","helpTopic":"https://ostrel.invalid/help/github",
    "lastChecked":"2026-06-01","notes":"","sources":["https://docs.github.com/"],
    "steps":[{"id":"open-settings","text":"Open settings.","urlPattern":"https://github.com/settings*"},
             {"id":"new-token","text":"Make a new token."}]})";

struct Opener : core::BrowserOpener {
    std::vector<std::string> opened;
    std::optional<std::string> defaultBrowserId() override { return "chromium.desktop"; }
    bool isInstalled(const std::string& id) override { return id == "chromium.desktop"; }
    void open(const std::string& address, const std::optional<std::string>&) override { opened.push_back(address); }
};

QPushButton* button(QWidget* root, const QString& text)
{
    for (auto* candidate : root->findChildren<QPushButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

std::string read(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

TEST(GuideStrip, FollowsAGuideFromThePressToItsEnd)
{
    qtApp();
    testsupport::TempDir dir{"ostrel-strip"};
    fs::create_directories(fs::path(std::getenv("HOME")) / ".config/chromium");
    auto opener = std::make_shared<Opener>();
    int broughtForward = 0;
    GuideController::Parts parts;
    parts.opener = opener;
    parts.confirm = [](const std::string&, const std::string&) { return true; };
    parts.bringForward = [&] { ++broughtForward; };
    parts.catalog = std::make_shared<const core::GuideCatalog>(std::vector<core::Guide>{core::GuideCatalog::parse(guideText)});
    parts.socket = (dir / "guide.sock").string();
    auto controller = GuideController::make(nullptr, parts);
    auto strip = std::make_unique<GuideStrip>(controller, "github");
    strip->show();
    auto* press = button(strip.get(), "Help me get a GitHub token");
    ASSERT_TRUE(press);
    EXPECT_TRUE(press->isVisible());
    auto* status = strip->findChild<QLabel*>();
    EXPECT_FALSE(status->isVisible());

    press->click();
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://github.com/settings/tokens"});
    EXPECT_EQ(status->text().toStdString(), "Waiting for the browser extension.");
    EXPECT_FALSE(press->isEnabled());
    EXPECT_TRUE(button(strip.get(), "Finish")->isVisible());
    EXPECT_TRUE(controller->hasTimer());

    // The extension reports a step: the service's change reaches the strip on the main thread.
    auto service = controller->flow().service();
    service->handle("guide.message", {{"message", ai::JSON{{"type", ai::JSON("stepReached")},
                                                           {"service", ai::JSON("github")}, {"step", ai::JSON("new-token")}}}});
    EXPECT_TRUE(waitFor([&] { return status->text() == "Step 2 of 2."; }));

    button(strip.get(), "Finish")->click();
    EXPECT_TRUE(waitFor([&] { return !controller->hasTimer(); }));
    EXPECT_EQ(status->text().toStdString(), "Guide finished. Paste the token into the token box here, then save.");
    EXPECT_EQ(broughtForward, 1);
    EXPECT_FALSE(button(strip.get(), "Finish")->isVisible());
    EXPECT_TRUE(press->isEnabled());

    strip->setService("gitlab");   // no guide for it: no button, the ended guide's text stays
    EXPECT_FALSE(press->isVisible());
    EXPECT_TRUE(status->isVisible());

    // A second guide, cancelled by the strip going away.
    strip->setService("github");
    press->click();
    ASSERT_TRUE(service->current()->isRunning());
    strip.reset();
    EXPECT_EQ(service->current()->endedBecause, "cancelled");
    EXPECT_FALSE(fs::exists(dir / "guide.sock"));
    EXPECT_FALSE(controller->hasTimer());
    EXPECT_EQ(broughtForward, 1);
}

TEST(GuideStrip, EveryAccountDialogCarriesItsOwnStrip)
{
    qtApp();
    // The shipped catalogue is read once per process from the resources folder.
    testsupport::TempDir resources{"ostrel-resources"};
    fs::create_directories(resources / "guides");
    std::ofstream(resources / "guides/github.json") << guideText;
    setenv("OSTREL_RESOURCES", resources.path().c_str(), 1);
    ASSERT_TRUE(core::GuideCatalog::shipped()->has("github")) << "the shipped catalogue was read before this test";
    unsetenv("OSTREL_RESOURCES");

    const auto app = AppState::make({"ostrel", "--demo"});
    const auto model = app->accounts();
    ASSERT_TRUE(model);
    std::vector<std::shared_ptr<GuideController>> controllers;
    for (int i = 0; i < 5; ++i) {
        model->editGit(std::nullopt);
        const auto* sheet = dynamic_cast<const WidgetSheet*>(app->sheet.get()->view.get());
        ASSERT_TRUE(sheet);
        std::unique_ptr<QWidget> dialog(sheet->make());
        GuideStrip* strip = nullptr;
        for (auto* child : dialog->findChildren<QWidget*>())
            if (auto* found = dynamic_cast<GuideStrip*>(child))
                strip = found;
        ASSERT_TRUE(strip);
        EXPECT_TRUE(button(dialog.get(), "Help me get a GitHub token"));
        controllers.push_back(strip->controller());
        app->sheet.set(std::nullopt);
    }
    for (size_t i = 1; i < controllers.size(); ++i)
        EXPECT_NE(controllers[i], controllers[0]);
    for (const auto& controller : controllers)
        EXPECT_FALSE(controller->hasTimer());
}

TEST(GuideStrip, SystemBrowserOpensThroughTheDesktopFiles)
{
    testsupport::TempDir desktop{"ostrel-desktop"};
    const fs::path bin = desktop / "bin";
    const fs::path apps = desktop / "data/applications";
    fs::create_directories(bin);
    fs::create_directories(apps);
    const auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    script("xdg-mime", "echo fake.desktop");
    script("xdg-open", "printf '%s\\n' \"$@\" > " + (desktop / "xdg-open.args").string());
    script("fake-browser", "printf '%s\\n' \"$@\" > " + (desktop / "browser.args").string());
    std::ofstream(apps / "fake.desktop") << "[Desktop Entry]\nName=Fake\nExec=" << (bin / "fake-browser").string()
                                         << " %u\n";
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    setenv("XDG_DATA_HOME", (desktop / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (desktop / "none").c_str(), 1);

    SystemBrowser browser;
    EXPECT_EQ(browser.defaultBrowserId(), "fake.desktop");
    EXPECT_TRUE(browser.isInstalled("fake.desktop"));
    EXPECT_FALSE(browser.isInstalled("chromium.desktop"));
    EXPECT_FALSE(browser.isInstalled("../applications/fake.desktop"));
    const auto refusal = [&](const std::string& address, const std::optional<std::string>& id) {
        try {
            browser.open(address, id);
            return std::string();
        } catch (const core::BrowserOpenError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(refusal("http://github.com/", "fake.desktop"), "The address is not a secure web address.");
    EXPECT_EQ(refusal("javascript:alert(1)", std::nullopt), "The address is not a secure web address.");
    EXPECT_EQ(refusal("https://github.com/", "chromium.desktop"), "The browser is not installed.");
    const std::string plain = "https://github.com/settings/tokens";
    EXPECT_EQ(refusal(plain, "fake.desktop"), "");
    EXPECT_TRUE(waitFor([&] { return read(desktop / "browser.args") == plain + "\n"; }));
    // An address with a query reaches the browser through a private page of ours that forwards
    // to it, never on the command line, which every account on the computer can read.
    const std::string address = "https://github.com/settings/tokens?x=1&y=$(id)";
    const auto forwardedBy = [&](const fs::path& args) {
        const std::string line = read(args);
        if (!line.starts_with("file:///") || line.find("x=1") != std::string::npos)
            return std::string();
        return read(line.substr(std::string_view("file://").size(), line.size() - std::string_view("file://\n").size()));
    };
    EXPECT_EQ(refusal(address, "fake.desktop"), "");
    EXPECT_TRUE(waitFor([&] { return forwardedBy(desktop / "browser.args") == SignInPage::html(address); }))
        << read(desktop / "browser.args");
    EXPECT_EQ(refusal(address, std::nullopt), "");
    EXPECT_TRUE(waitFor([&] { return forwardedBy(desktop / "xdg-open.args") == SignInPage::html(address); }))
        << read(desktop / "xdg-open.args");
    setenv("PATH", path.c_str(), 1);
    unsetenv("XDG_DATA_DIRS");
}

// The desktop's tool that names the default browser was read with no bound, so one that never
// answers (its desktop bus gone quiet) held its caller, the window among them, for ever: it is
// stopped at its bound, and the default browser is then not known.
TEST(GuideStrip, ADefaultBrowserToolThatNeverAnswersIsStoppedAtItsBound)
{
    testsupport::TempDir desktop{"ostrel-desktop"};
    const fs::path bin = desktop / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // In a child and a group of its own, so a wait with no end fails this test instead of holding
    // the suite, and the tool goes with it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::_exit(SystemBrowser::defaultHandler("text/html") ? 1 : 0);
    }
    setenv("PATH", path.c_str(), 1);
    ASSERT_GT(child, 0);
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(handle, 0);
    pollfd ended{handle, POLLIN, 0};
    const bool inTime = ::poll(&ended, 1, 20000) == 1;
    ::close(handle);
    if (!inTime)
        ::kill(-child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(inTime) << "still waiting for the tool after 20 s";
    EXPECT_TRUE(inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
