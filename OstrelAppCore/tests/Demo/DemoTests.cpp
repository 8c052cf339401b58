#include "OstrelAppCore/Demo/DemoContent.h"
#include "OstrelAppCore/Demo/DemoIdentity.h"

#include "WorkspaceFixture.h"

#include "OstrelPlatform/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace ostrel::core;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start) + "<unterminated>");
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

std::string stripped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i])))
                ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

fs::path scratch()
{
    return fs::path(std::getenv("HOME")) / "scratch";
}

} // namespace

TEST(DemoIdentity, OnlyTheExactSwitchTurnsDemoOn)
{
    struct Case { std::vector<std::string> arguments; bool demo; };
    const Case cases[] = {
        {{"ostrel", "--demo"}, true},
        {{"ostrel", "--theme", "light", "--demo", "--no-activate"}, true},
        {{"--demo"}, true},
        {{"ostrel", "--demo=1"}, false},
        {{"ostrel", "--demos"}, false},
        {{"ostrel", "x--demo"}, false},
        {{"ostrel", "-demo"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DemoIdentity::isDemo(c.arguments), c.demo) << ::testing::PrintToString(c.arguments);
}

TEST(DemoIdentity, OutsideADemoThereIsNoMadeUpNameOrHome)
{
    const auto arguments = DemoIdentity::processArguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(arguments.front().find("OstrelAppCore_tests"), std::string::npos);
    EXPECT_FALSE(DemoIdentity::isDemo());
    EXPECT_FALSE(DemoIdentity::deviceName());
    EXPECT_FALSE(DemoIdentity::home());
}

TEST(DemoIdentity, BuildsTheTreeInAFolderItMakes)
{
    const auto preferred = scratch() / "demo";
    ostrel::platform::Files::ensureFolder(scratch());
    const auto home = DemoIdentity::buildHome(preferred, [] { return scratch() / "fallback"; });
    ASSERT_EQ(home, preferred);
    EXPECT_EQ(ostrel::platform::Files::modeOf(preferred), 0700u);
    for (const char* folder : {"Documents", "Backups", "Projects/site", "Downloads"})
        EXPECT_TRUE(fs::is_directory(preferred / folder)) << folder;
    EXPECT_EQ(ostrel::platform::Files::readText(preferred / "deploy.sh"), "#!/bin/sh\necho done\n");
    EXPECT_EQ(ostrel::platform::Files::readText(preferred / "Projects/site/index.html"), "<html></html>\n");
    EXPECT_EQ(ostrel::platform::Files::readText(preferred / "Documents/invoice-2026-11.pdf"), "x");
    EXPECT_EQ(ostrel::platform::Files::readText(preferred / "todo.txt"), "ship it\n");
    EXPECT_FALSE(fs::exists(scratch() / "fallback"));

    // A second run reuses the folder, rewrites the tree and keeps what the person added.
    ostrel::platform::Files::writeAtomic(preferred / "todo.txt", std::string_view("changed"));
    ostrel::platform::Files::writeAtomic(preferred / "mine.txt", std::string_view("keep"));
    EXPECT_EQ(DemoIdentity::buildHome(preferred, [] { return scratch() / "fallback"; }), preferred);
    EXPECT_EQ(ostrel::platform::Files::readText(preferred / "todo.txt"), "ship it\n");
    EXPECT_EQ(ostrel::platform::Files::readText(preferred / "mine.txt"), "keep");
}

TEST(DemoIdentity, NeverWritesIntoAFolderItDidNotMake)
{
    ostrel::platform::Files::ensureFolder(scratch());
    const auto open = scratch() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    const auto unmarked = scratch() / "unmarked";
    ASSERT_EQ(::mkdir(unmarked.c_str(), 0700), 0);
    const auto target = scratch() / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    std::ofstream(target / DemoIdentity::marker).put('\n');
    const auto link = scratch() / "link";
    fs::create_directory_symlink(target, link);
    const auto file = scratch() / "file";
    std::ofstream(file) << "x";

    for (const auto& preferred : {open, unmarked, link, file}) {
        SCOPED_TRACE(preferred.string());
        const auto fallback = scratch() / ("fallback-" + preferred.filename().string());
        EXPECT_EQ(DemoIdentity::buildHome(preferred, [&] { return fallback; }), fallback);
        EXPECT_TRUE(fs::exists(fallback / "deploy.sh"));
        EXPECT_EQ(ostrel::platform::Files::modeOf(fallback), 0700u);
    }
    EXPECT_FALSE(fs::exists(open / "deploy.sh"));
    EXPECT_FALSE(fs::exists(unmarked / "deploy.sh"));
    EXPECT_FALSE(fs::exists(target / "deploy.sh"));
}

TEST(DemoIdentity, FixedValues)
{
    EXPECT_EQ(DemoIdentity::scannerScope(), "192.168.1.0/24");
    EXPECT_EQ(DemoIdentity::fonts(), (std::vector<std::string>{"Courier New", "Menlo", "Monaco", "SF Mono"}));
    EXPECT_EQ(DemoIdentity::serialPorts().size(), 2u);
}

TEST(DemoContent, ListingChunk)
{
    const auto all = lines(DemoContent::listingChunk());
    ASSERT_EQ(all.size(), 400u);
    EXPECT_EQ(all[0], "drwxr-xr-x  1 guest guest      0 Nov 13 10:00 \x1b[1;34mdir-000\x1b[0m");
    EXPECT_EQ(all[1], "-rwxr-xr-x  1 guest guest   7919 Nov 13 10:01 \x1b[1;32mrun-001.sh\x1b[0m");
    EXPECT_EQ(all[2], "-rwxr-xr-x  1 guest guest  15838 Nov 13 10:02 \x1b[1;36mlink-002\x1b[0m -> ../target/2");
    const std::string archive = "\x1b[1;31marchive-003.tar.gz\x1b[0m";
    EXPECT_EQ(all[3].substr(all[3].size() - archive.size()), archive);
    EXPECT_EQ(all[4].substr(all[4].size() - 12), "file-004.log");
    EXPECT_EQ(all[60].substr(40, 6), "10:00 ");
    EXPECT_EQ(all[59].substr(40, 6), "10:59 ");
    // (7919 * 13) mod 99999 is 2948: still six wide.
    EXPECT_EQ(all[13].substr(26, 6), "  2948");
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i][0], i % 7 == 0 ? 'd' : '-') << i;
}

TEST(DemoContent, FullScreenFrameRows)
{
    EXPECT_EQ(DemoContent::fullScreenFrame(80, 0, 0), "\x1b[H");

    const auto six = DemoContent::fullScreenFrame(80, 6, 0);
    EXPECT_EQ(six.find("\x1b[7;1H"), std::string::npos);
    EXPECT_NE(six.find("\x1b[5;1H\x1b[K"), std::string::npos);
    // tick 0: the first meter is empty and reads 0%.
    EXPECT_NE(six.find("\x1b[1;1H\x1b[1;36m1\x1b[0m[\x1b[32m\x1b[0m" + std::string(68, ' ') + "\x1b[1;30m  0%\x1b[0m]\x1b[K"),
              std::string::npos);

    // Narrow: the bar is one wide and the header is cut to the width.
    const auto narrow = DemoContent::fullScreenFrame(10, 7, 3);
    EXPECT_NE(narrow.find("\x1b[6;1H\x1b[30;42m  PID USER\x1b[0m\x1b[K"), std::string::npos);
    EXPECT_NE(narrow.find("\x1b[1;1H\x1b[1;36m1\x1b[0m[\x1b[32m\x1b[0m \x1b[1;30m  0%"), std::string::npos);
    // The process row's plain columns are wider than 10, so it has no command.
    EXPECT_NE(narrow.find("\x1b[0m\x1b[38;5;75m\x1b[0m\x1b[K"), std::string::npos);

    const auto wide = DemoContent::fullScreenFrame(100, 8, 5);
    const auto seventh = wide.substr(wide.find("\x1b[7;1H") + 6);
    const auto row = stripped(seventh.substr(0, seventh.find("\x1b[K")));
    // m 6, tick 5: pid 1227, cpu (102 + 15) mod 100 = 17 (no colour), time 05:06.05.
    EXPECT_EQ(row.size(), 100u);
    EXPECT_EQ(row.substr(0, 5), " 1227");
    EXPECT_NE(row.find("  17.5  6.6  05:06.05  /usr/bin/service-6 --worker 5"), std::string::npos) << row;
    EXPECT_EQ(seventh.substr(0, 5), " 1227");   // cpu 17: no colour prefix

    // The colour follows cpu, which moves with tick.
    const auto hot = DemoContent::fullScreenFrame(100, 7, 20);   // cpu (102 + 60) mod 100 = 62
    EXPECT_NE(hot.find("\x1b[7;1H\x1b[33m"), std::string::npos);
    const auto hotter = DemoContent::fullScreenFrame(100, 7, 23);   // cpu 71
    EXPECT_NE(hotter.find("\x1b[7;1H\x1b[1;31m"), std::string::npos);
}


TEST(DemoContent, SeedsTheDemoVault)
{
    ostrel::data::Org org;
    org.id = ostrel::data::Guid::random();
    org.name = "Demo organisation";
    for (const auto& withOrg : {false, true}) {
        SCOPED_TRACE(withOrg ? "in an organisation" : "without one");
        ostrel::core::testing::VaultHome home(withOrg ? std::optional(org) : std::nullopt);
        DemoContent::seed(*home.ws);

        // What the file holds, read by another opening of it.
        const auto data = home.reopened();
        ASSERT_EQ(data->folders.size(), 1u);
        EXPECT_EQ(data->folders[0].name, "Servers");
        EXPECT_FALSE(data->folders[0].parentId);
        ASSERT_EQ(data->clients.size(), 3u);
        const auto& web = data->clients[0];
        EXPECT_EQ(web.name, "web-01");
        EXPECT_EQ(data->clients[1].name, "db-01");
        EXPECT_EQ(data->clients[2].name, "NAS");
        EXPECT_EQ(web.folderId, data->folders[0].id);
        EXPECT_EQ(data->clients[1].folderId, data->folders[0].id);
        EXPECT_FALSE(data->clients[2].folderId);
        EXPECT_EQ(data->clients[1].address(), "admin@10.0.0.12:2222");
        EXPECT_EQ(data->clients[1].color, std::nullopt);
        for (const auto& client : data->clients) {
            EXPECT_EQ(client.protocol, "ssh");
            EXPECT_FALSE(client.aiAllowed);
            EXPECT_EQ(client.settings().auth, "ask");
            EXPECT_FALSE(home.ws->secret(client, SecretRead::Unrecorded));
        }
        ASSERT_EQ(data->snippets.size(), 3u);
        EXPECT_EQ(data->snippets[1].body, "ss -ltnp | grep {{port:8080}}");
        EXPECT_EQ(data->snippets[2].description, "");

        ASSERT_EQ(data->favorites.size(), 1u);
        const auto& favorite = data->favorites[0];
        EXPECT_EQ(favorite.kind, "client");
        EXPECT_EQ(favorite.refId, web.id);
        EXPECT_EQ(favorite.label, "web-01");
        EXPECT_EQ(favorite.color, "#FF6B6B");
        EXPECT_EQ(favorite.icon, std::string());
        EXPECT_EQ(favorite.sort, 0);
        EXPECT_EQ(favorite.payload, ostrel::data::JSONValue(ostrel::data::JSONObject{}));
        EXPECT_EQ(favorite.orgId, withOrg ? org.id : ostrel::data::Guid::empty);
        EXPECT_TRUE(data->stamps.count("favorite:" + favorite.id.description()));
        EXPECT_GT(home.notified, 0);
    }
}

TEST(DemoContent, SeedWithoutAVaultDoesNothingAndThrowsNothing)
{
    ostrel::core::testing::VaultHome home(std::nullopt, "owner", false);
    EXPECT_NO_THROW(DemoContent::seed(*home.ws));
    EXPECT_TRUE(home.ws->clients().empty());
    EXPECT_EQ(home.notified, 0);
}
