#include "OstrelAppCore/Accounts/CliTools.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel;
using namespace ostrel::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void executable(const fs::path& path, const std::string& script = "#!/bin/sh\nexit 0\n")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
}

struct ToolsRoot {
    testsupport::TempDir dir{"ostrel-tools"};
    ToolsRoot() { CliTools::setRoot(dir.path()); }
    ~ToolsRoot() { CliTools::setRoot(std::nullopt); }
};

} // namespace

TEST(CliTools, FindsProgramsAndBuildsPaths)
{
    ToolsRoot root;
    EXPECT_EQ(CliTools::root(), root.dir.path());
    EXPECT_EQ(CliTools::pathDirs(std::string(" /a: \t:/b::")), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(CliTools::pathDirs(std::nullopt).empty());

    const fs::path bin = root.dir / "neon" / "node_modules/.bin";
    EXPECT_EQ(CliTools::findDir(*CliTools::toolFor("neon"), std::string("/nowhere")), std::nullopt);
    EXPECT_EQ(CliTools::pathFor("neon", std::string("/usr/bin")), std::nullopt);
    executable(bin / "neonctl");
    EXPECT_EQ(CliTools::findDir(*CliTools::toolFor("neon"), std::string("/nowhere")), bin.string());
    EXPECT_EQ(CliTools::pathFor("neon", std::string("/usr/bin")), bin.string() + ":/usr/bin");
    EXPECT_EQ(CliTools::pathFor("neon", bin.string() + ":/usr/bin"), std::nullopt);
    EXPECT_EQ(CliTools::pathFor("no-such-service", std::string("/usr/bin")), std::nullopt);
    EXPECT_TRUE(CliTools::isInstalled("no-such-service"));

    // Another name of the program counts; a brew program on the PATH needs no PATH change.
    executable(root.dir / "other" / "huggingface-cli");
    EXPECT_EQ(CliTools::findDir(*CliTools::toolFor("huggingface"), (root.dir / "other").string()), (root.dir / "other").string());
    executable(root.dir / "brewbin" / "aws");
    EXPECT_EQ(CliTools::pathFor("aws", (root.dir / "brewbin").string()), std::nullopt);
    EXPECT_EQ(CliTools::searchedFolderCount("aws", std::string("/usr/bin:/usr/bin:/bin")), 2u + 2u);
    EXPECT_EQ(CliTools::shellQuote("it's"), "'it'\\''s'");
}

TEST(CliTools, InstallOutcomes)
{
    ToolsRoot root;
    std::vector<std::string> ran;
    auto runner = [&](int code, std::string text, bool makeProgram) {
        return [&ran, code, text, makeProgram, &root](const std::string& line, std::chrono::seconds) {
            ran.push_back(line);
            if (makeProgram && line.rfind("npm install", 0) == 0)
                executable(root.dir / "neon" / "node_modules/.bin/neonctl");
            return CliTools::RunResult{code, text};
        };
    };
    struct Case {
        const char* what;
        const char* service;
        CliTools::Runner run;
        bool ok;
        std::string message;
    };
    const std::string flood(500, 'x');
    const Case cases[] = {
        {"no row", "github", runner(0, "", false), false, "Ostrel has no installer for this service's tool."},
        {"npm missing", "neon", runner(127, "", false), false,
         "neonctl is installed through npm, which needs Node.js. Install it first (for example with your system's "
         "package manager), then try again."},
        {"npm says no", "neon", runner(1, "E404\nnot found", false), false, "npm said: E404 not found"},
        {"npm long reason", "neon", runner(1, flood, false), false, "npm said: " + flood.substr(0, 400) + "\u2026"},
        {"npm works but nothing appears", "neon", runner(0, "", false), false,
         "The installer finished, but neonctl still can't be found. Press Test login again, or restart Ostrel."},
        {"npm works", "neon", runner(0, "", true), true, "neonctl is installed."},
        {"no python", "pypi", runner(1, "", false), false,
         "twine is installed through Python, which wasn't found. Install it first (for example with your system's "
         "package manager), then try again."},
        {"a desktop package", "gcloud", runner(0, "", false), false, "Ostrel has no download for gcloud."},
        {"a release without a pin", "digitalocean", runner(0, "", false), false, "Ostrel has no download for doctl."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = CliTools::install(c.service, false, c.run);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_NE(std::find(ran.begin(), ran.end(),
                        "npm install --prefix '" + (root.dir / "neon").string() + "' 'neonctl' --no-fund --no-audit --loglevel=error"),
              ran.end());
}

// The standard runner goes through the person's login shell, which reads their profile.
TEST(CliTools, LoginShellRunnerSeesTheProfile)
{
    const std::string shell = CliTools::loginShell();
    if (fs::path(shell).filename() != "bash")
        GTEST_SKIP() << "the login shell here is " << shell;
    ToolsRoot root;
    const fs::path stubs = root.dir / "stubs";
    const fs::path log = root.dir / "npm.args";
    executable(stubs / "npm", "#!/bin/sh\necho \"$@\" > '" + log.string() + "'\nmkdir -p \"$3/node_modules/.bin\"\n"
                              "printf '#!/bin/sh\\n' > \"$3/node_modules/.bin/neonctl\"; chmod 755 \"$3/node_modules/.bin/neonctl\"\n");
    std::ofstream(platform::Paths::home() / ".bash_profile") << "export PATH=\"" << stubs.string() << ":$PATH\"\n";

    const auto result = CliTools::install("neon", true, {});
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(platform::Files::readText(log).value_or(""),
              "install --prefix " + (root.dir / "neon").string() + " neonctl --no-fund --no-audit --loglevel=error\n");
    const auto slow = CliTools::loginShellRunner("sleep 30", 1s);
    EXPECT_EQ(slow.code, -1);
    EXPECT_EQ(slow.text, "it didn't finish in time.");
}

TEST(CliTools, ShellProfiles)
{
    testsupport::TempDir home;
    EXPECT_EQ(CliTools::profileFile("/usr/bin/zsh", home.path()), home / ".zprofile");
    EXPECT_EQ(CliTools::profileFile("/bin/bash", home.path()), home / ".profile");
    { std::ofstream(home / ".bash_profile") << "# mine\n"; }
    EXPECT_EQ(CliTools::profileFile("/bin/bash", home.path()), home / ".bash_profile");
    EXPECT_EQ(CliTools::profileFile("/usr/bin/fish", home.path()), std::nullopt);

    const std::string added = "# Added by Ostrel so any terminal finds hf. Delete these two lines to undo.\n"
                              "export PATH=\"/t/hf:$PATH\"\n";
    EXPECT_EQ(CliTools::profileAdding("", "/t/hf", "hf"), added);
    EXPECT_EQ(CliTools::profileAdding("x", "/t/hf", "hf"), "x\n" + added);
    EXPECT_EQ(CliTools::profileAdding("a\n" + added, "/t/hf", "hf"), std::nullopt);
    EXPECT_EQ(CliTools::profileAdding("", "/t/\"$x`", "hf"),
              "# Added by Ostrel so any terminal finds hf. Delete these two lines to undo.\nexport PATH=\"/t/\\\"\\$x\\`:$PATH\"\n");

    // A symlinked profile is written through to its target, keeping its mode.
    const fs::path target = home / "dotfiles-profile";
    { std::ofstream(target) << "# dotfiles\n"; }
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(home / ".bash_profile");
    fs::create_symlink(target, home / ".bash_profile");
    EXPECT_EQ(CliTools::addToShellPath("/t/hf", "hf", "/bin/bash", home.path()), home / ".bash_profile");
    EXPECT_TRUE(fs::is_symlink(home / ".bash_profile"));
    EXPECT_EQ(platform::Files::readText(target), "# dotfiles\n" + added);
    EXPECT_EQ(platform::Files::modeOf(target), 0640u);
    EXPECT_EQ(CliTools::addToShellPath("/t/hf", "hf", "/bin/bash", home.path()), std::nullopt);
}

TEST(CliTools, PicksOnlyHttpsAssetsOfTheSite)
{
    const std::string release = R"({"assets":[
        {"name":"tool_1_linux_amd64.tar.gz","browser_download_url":"http://github.com/a"},
        {"name":"tool_1_linux_amd64.tar.gz","browser_download_url":"https://evil.example/a"},
        {"name":"tool_1_LINUX_amd64.tar.gz","browser_download_url":"https://GitHub.com/ok"},
        {"name":5}]})";
    const auto asset = CliTools::pickAsset(release, R"(^tool_.*_linux_amd64\.tar\.gz$)", "github.com");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->url, "https://GitHub.com/ok");
    EXPECT_EQ(CliTools::pickAsset(R"({"assets":{}})", ".*", "github.com"), std::nullopt);
    EXPECT_EQ(CliTools::pickAsset("[]", ".*", "github.com"), std::nullopt);
}
