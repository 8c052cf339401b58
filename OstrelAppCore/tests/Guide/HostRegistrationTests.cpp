#include "OstrelAppCore/Guide/HostRegistration.h"
#include "OstrelSourceDir.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

using namespace ostrel::core;
using ostrel::testsupport::TempDir;
using Outcome = HostRegistration::Outcome;
namespace fs = std::filesystem;

namespace {

const std::string origin = "chrome-extension://" + std::string(32, 'a') + "/";

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Homes {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path config = dir / "home/.config";
    Homes() { fs::create_directories(home); }
    HostRegistration registration(std::vector<std::string> origins = {origin, "guide@ostrel.invalid"},
                                  std::string exe = "/opt/ostrel/bin/ostrel") const
    {
        return HostRegistration(home.string(), exe, [origins] { return origins; });
    }
    fs::path chromium() const { return config / "chromium/NativeMessagingHosts/ostrel.guide.json"; }
    fs::path firefox() const { return home / ".mozilla/native-messaging-hosts/ostrel.guide.json"; }
    void chromiumUsed() const { fs::create_directories(config / "chromium"); }
    void firefoxUsed() const { fs::create_directories(home / ".mozilla/firefox"); }
};

} // namespace

TEST(GuideSettings, OurExtensionIdComesFromTheCommittedPublicKey)
{
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/resources/guide-extension-key.pem");
    std::string line, body;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.starts_with("-----"))
            inside = !inside && line.find("BEGIN") != std::string::npos;
        else if (inside)
            body += line;
    }
    const auto der = ostrel::platform::Crypto::fromBase64(body);
    ASSERT_TRUE(der);
    const auto digest = ostrel::platform::Crypto::sha256(*der);
    std::string id;
    for (size_t i = 0; i < 16; ++i) {
        id += char('a' + (digest[i] >> 4));
        id += char('a' + (digest[i] & 0xF));
    }
    EXPECT_EQ(id, GuideSettings::chromiumExtensionId);
    EXPECT_EQ(GuideSettings::allowedOrigins().front(), "chrome-extension://" + id + "/");
}

TEST(GuideSettings, AllowsOnlyListedOriginsOfTheRightForm)
{
    const std::string upper = "chrome-extension://" + std::string(32, 'A') + "/";
    const std::vector<std::string> allowed = {origin, upper, "guide@ostrel.invalid"};
    EXPECT_TRUE(GuideSettings::allows(allowed, origin));
    EXPECT_TRUE(GuideSettings::allows(allowed, std::string("guide@ostrel.invalid")));
    EXPECT_FALSE(GuideSettings::allows(allowed, upper));
    EXPECT_FALSE(GuideSettings::allows(allowed, "chrome-extension://" + std::string(32, 'b') + "/"));
    EXPECT_FALSE(GuideSettings::allows(allowed, std::nullopt));
    EXPECT_FALSE(GuideSettings::allows({}, origin));
    for (const std::string& bad : std::vector<std::string>{"chrome-extension://" + std::string(31, 'a') + "/",
                                  "chrome-extension://" + std::string(33, 'a') + "/",
                                  "chrome-extension://" + std::string(32, 'q') + "/",
                                  "chrome-extension://" + std::string(32, 'a')})
        EXPECT_FALSE(GuideSettings::isValidOrigin(bad)) << bad;
}

TEST(HostRegistration, WritesTheExactManifestsOnceForPresentBrowsers)
{
    Homes homes;
    homes.chromiumUsed();
    homes.firefoxUsed();
    const auto registration = homes.registration({origin, origin, "guide@ostrel.invalid"});
    EXPECT_EQ(registration.registerHost(), (HostRegistration::Result{Outcome::Registered,
                                                                      {GuideBrowser::Chromium, GuideBrowser::Firefox}}));
    EXPECT_EQ(read(homes.chromium()), "{\n"
                                      "  \"allowed_origins\" : [\n"
                                      "    \"" + origin + "\"\n"
                                      "  ],\n"
                                      "  \"description\" : \"Ostrel: guides a person to the page where a token is made. It "
                                      "never carries a token.\",\n"
                                      "  \"name\" : \"ostrel.guide\",\n"
                                      "  \"path\" : \"/opt/ostrel/bin/ostrel\",\n"
                                      "  \"type\" : \"stdio\"\n"
                                      "}");
    EXPECT_TRUE(read(homes.firefox()).starts_with("{\n  \"allowed_extensions\" : [\n    \"guide@ostrel.invalid\"\n  ],\n"))
        << read(homes.firefox());
    EXPECT_TRUE(registration.isRegistered());

    // Unchanged bytes are not written again.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(homes.chromium(), past);
    EXPECT_EQ(registration.registerHost().outcome, Outcome::Registered);
    EXPECT_EQ(fs::last_write_time(homes.chromium()), past);

    // A moved program is written again.
    const auto moved = homes.registration({origin, "guide@ostrel.invalid"}, "/usr/bin/ostrel");
    EXPECT_FALSE(moved.isRegistered());
    EXPECT_EQ(moved.registerHost().outcome, Outcome::Registered);
    EXPECT_NE(read(homes.chromium()).find("\"path\" : \"/usr/bin/ostrel\""), std::string::npos);
    EXPECT_EQ(HostRegistration::report(moved.registerHost()), "Registered for Chromium, Firefox.");
}

TEST(HostRegistration, RefusesBeforeTouchingAnything)
{
    Homes homes;
    homes.chromiumUsed();
    const std::vector<std::vector<std::string>> noneAllowed = {
        {}, {"chrome-extension://" + std::string(32, 'A') + "/", "chrome-extension://" + std::string(32, 'z') + "/"}};
    for (const auto& origins : noneAllowed) {
        const auto result = homes.registration(origins, "ostrel").registerHost();
        EXPECT_EQ(result.outcome, Outcome::NoExtensionConfigured);
        EXPECT_EQ(HostRegistration::report(result), "No browser extension is allowed yet, so nothing was written.");
    }
    const auto relative = homes.registration({origin}, "bin/ostrel").registerHost();
    EXPECT_EQ(relative, (HostRegistration::Result{Outcome::Failed, {}, "the program's address is not an absolute path"}));
    EXPECT_EQ(HostRegistration::report(relative), "Failed: the program's address is not an absolute path");
    EXPECT_FALSE(fs::exists(homes.config / "chromium/NativeMessagingHosts"));

    Homes empty;
    fs::create_directories(empty.home / ".mozilla");
    ostrel::platform::Files::writeAtomic(empty.home / ".mozilla/firefox", std::string_view("a plain file"));
    const auto none = empty.registration().registerHost();
    EXPECT_EQ(none.outcome, Outcome::NoBrowser);
    EXPECT_EQ(HostRegistration::report(none),
              "Chromium and Firefox have not been used on this computer, so nothing was written.");

    // A plain file where the manifest folder goes: a sentence naming the folder.
    Homes blocked;
    blocked.chromiumUsed();
    const fs::path folder = blocked.config / "chromium/NativeMessagingHosts";
    ostrel::platform::Files::writeAtomic(folder, std::string_view("x"));
    const auto failed = blocked.registration().registerHost();
    EXPECT_EQ(failed.outcome, Outcome::Failed);
    EXPECT_TRUE(failed.browsers.empty());
    EXPECT_EQ(failed.error, "Ostrel couldn't make the folder " + folder.string() +
                                ", as a file is in its place or in the way. Move that file away, then register again.");
    EXPECT_EQ(read(folder), "x");
}

// Whatever is at the manifest's own path that cannot be read as a small regular file is left
// as it was and named; it was once taken for a missing manifest and replaced.
TEST(HostRegistration, LeavesAloneWhatItCannotReadAtTheManifestPath)
{
    const std::string advice = " Remove it, then register again.";
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> make;   // at the path, with a scratch folder
        std::string sentence;                                         // after the path
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         " isn't a regular file, so Ostrel left it alone." + advice},
        {"a link to another file",
         [](const fs::path& at, const fs::path& scratch) {
             ostrel::platform::Files::writeAtomic(scratch / "elsewhere", std::string_view("{}"));
             fs::create_symlink(scratch / "elsewhere", at);
         },
         " isn't a regular file, so Ostrel left it alone." + advice},
        {"a link to /dev/zero", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); },
         " isn't a regular file, so Ostrel left it alone." + advice},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
         " isn't a regular file, so Ostrel left it alone." + advice},
        {"a huge file",
         [](const fs::path& at, const fs::path&) {
             std::ofstream out(at, std::ios::binary);
             out.seekp((2 << 20) - 1);
             out.put('x');
         },
         " is larger than 1 MiB, so Ostrel didn't read it." + advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Homes homes;
        homes.chromiumUsed();
        fs::create_directories(homes.chromium().parent_path());
        c.make(homes.chromium(), homes.dir.path());
        const auto before = fs::symlink_status(homes.chromium()).type();
        const auto result = homes.registration({origin}).registerHost();
        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_EQ(result.error, homes.chromium().string() + c.sentence);
        EXPECT_EQ(fs::symlink_status(homes.chromium()).type(), before) << "replaced";
    }
}

TEST(HostRegistration, OnlyPresentBrowsersCountAndUnregisterRemovesOnlyOurs)
{
    Homes homes;
    homes.firefoxUsed();
    const auto registration = homes.registration();
    EXPECT_EQ(registration.registerHost().browsers, std::vector<GuideBrowser>{GuideBrowser::Firefox});
    EXPECT_FALSE(fs::exists(homes.chromium()));

    // A manifest left behind by a browser no longer used is still ours to list and remove.
    fs::remove_all(homes.home / ".mozilla/firefox");
    EXPECT_EQ(registration.registeredBrowsers(), std::vector<GuideBrowser>{GuideBrowser::Firefox});
    EXPECT_FALSE(registration.isRegistered());

    fs::create_directories(homes.chromium().parent_path());
    ostrel::platform::Files::writeAtomic(homes.chromium(), std::string_view(R"({"name":"other.host","path":"/x"})"));
    const auto removed = registration.unregisterHost();
    EXPECT_EQ(removed, (HostRegistration::Result{Outcome::Removed, {GuideBrowser::Firefox}}));
    EXPECT_EQ(HostRegistration::report(removed), "Removed from Firefox.");
    EXPECT_FALSE(fs::exists(homes.firefox()));
    EXPECT_TRUE(fs::exists(homes.firefox().parent_path()));
    EXPECT_TRUE(fs::exists(homes.chromium()));
    EXPECT_EQ(HostRegistration::report(registration.unregisterHost()), "Nothing was registered.");
}

TEST(HostRegistration, ForThisUserFollowsTheEnvironmentAndTheRunningProgram)
{
    Homes homes;
    setenv("XDG_CONFIG_HOME", (homes.dir / "elsewhere").c_str(), 1);
    setenv("HOME", homes.home.c_str(), 1);
    const auto registration = HostRegistration::forThisUser();
    EXPECT_EQ(registration.home(), homes.home.string());
    EXPECT_EQ(registration.profileFolder(GuideBrowser::Chromium), (homes.dir / "elsewhere/chromium").string());
    EXPECT_EQ(registration.manifestFolder(GuideBrowser::Firefox), (homes.home / ".mozilla/native-messaging-hosts").string());
    EXPECT_EQ(registration.exePath(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(GuideBrowsers::desktopIds(GuideBrowser::Firefox),
              (std::vector<std::string>{"firefox-esr.desktop", "firefox.desktop"}));
    EXPECT_EQ(GuideBrowsers::fromRawValue("chromium"), GuideBrowser::Chromium);
    EXPECT_EQ(GuideBrowsers::fromRawValue("chrome"), std::nullopt);
}
