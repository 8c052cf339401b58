// The guide host's helper modes through the real executable, as a shell or a browser starts it.

#include "OstrelAppCore/Guide/HostRegistration.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel;
using testsupport::runCommand;
using testsupport::shellQuote;
namespace fs = std::filesystem;

TEST(GuideHostModes, RegistrationSwitchesReportAndExit)
{
    testsupport::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config/chromium");
    const auto run = [&](const std::string& switches) {
        return runCommand("env HOME=" + shellQuote(home.string()) + " XDG_CONFIG_HOME= " + shellQuote(OSTREL_EXECUTABLE)
                          + " " + switches);
    };
    auto result = run("--register-guide-host");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Registered for Chromium.\n");
    const fs::path manifest = home / ".config/chromium/NativeMessagingHosts/ostrel.guide.json";
    const auto expected = core::HostRegistration(home.string(), fs::canonical(OSTREL_EXECUTABLE).string())
                              .expectedManifest(core::GuideBrowser::Chromium);
    ASSERT_TRUE(expected);
    EXPECT_EQ(core::HostRegistration(home.string(), fs::canonical(OSTREL_EXECUTABLE).string()).registeredBrowsers(),
              std::vector<core::GuideBrowser>{core::GuideBrowser::Chromium});

    result = run("--register-guide-host --unregister-guide-host");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Removed from Chromium.\n");
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_EQ(run("--unregister-guide-host").output, "Nothing was registered.\n");

    // A manifest folder that cannot be made: status 1 and the reason.
    fs::remove_all(home / ".config/chromium/NativeMessagingHosts");
    std::ofstream(home / ".config/chromium/NativeMessagingHosts") << "x";
    result = run("--register-guide-host");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.rfind("Failed: ", 0), 0u) << result.output;
}
