#include "OstrelAppCore/Help/ResourceFinder.h"
#include "OstrelSourceDir.h"
#include "OstrelAppCore/Serial/SerialPresets.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel::core;
namespace fs = std::filesystem;

TEST(SerialLine, Summary)
{
    EXPECT_EQ(SerialLine{}.summary(), "9600 8N1");
    EXPECT_EQ((SerialLine{115200, 8, "none", "1", "rtscts"}.summary()), "115200 8N1, RTS/CTS");
    EXPECT_EQ((SerialLine{2400, 7, "even", "1.5", "none"}.summary()), "2400 7E1.5");
    EXPECT_EQ((SerialLine{9600, 8, "", "2", "xonxoff"}.summary()), "9600 8N2, XON/XOFF");
    EXPECT_EQ((SerialLine{9600, 8, "odd", "1", "dsrdtr"}.summary()), "9600 8O1, DSR/DTR");
    EXPECT_EQ(SerialPresets::tabTip(" \t", SerialLine{}), "serial port  9600 8N1");
    EXPECT_EQ(SerialPresets::tabTip(" /dev/ttyUSB0\t", SerialLine{}), "/dev/ttyUSB0  9600 8N1");
}

TEST(SerialLine, FromClientOptions)
{
    ostrel::data::ClientOptions options;
    EXPECT_EQ(SerialPresets::tabTip(options), "serial port  9600 8N1");
    options.parity = "EVEN";
    options.flowControl = "RTSCTS";
    options.stopBits = "1.5";
    options.serialPort = "/dev/ttyUSB1";
    const SerialLine line = SerialLine::from(options);
    EXPECT_EQ(line.summary(), "9600 8E1.5, RTS/CTS");
    SerialPreset preset{"p", "V", "F"};
    preset.parity = "even";
    preset.flowControl = "rtscts";
    preset.stopBits = "1.5";
    EXPECT_EQ(SerialPresets::match(line, {preset}), preset);
    EXPECT_EQ(SerialPresets::tabTip(options), "/dev/ttyUSB1  9600 8E1.5, RTS/CTS");

    ostrel::data::ClientOptions target;
    target.serialPort = "/dev/ttyS0";
    preset.baud = 115200;
    preset.apply(target);
    EXPECT_EQ(target.baud, 115200);
    EXPECT_EQ(target.flowControl, "rtscts");
    EXPECT_EQ(target.serialPort, "/dev/ttyS0");
}

TEST(SerialPresets, DecodingAndUsability)
{
    const auto minimal = SerialPresets::parse(R"([{"id":"a","vendor":"V","family":"F"}])");
    ASSERT_EQ(minimal.size(), 1u);
    EXPECT_EQ(minimal[0].line(), SerialLine{});
    EXPECT_EQ(minimal[0].source, "unverified");
    EXPECT_EQ(minimal[0].menuLabel(), "F (9600 8N1)  \u00b7  not checked");
    EXPECT_EQ(minimal[0].label(), "V: F (9600 8N1)");
    EXPECT_FALSE(SerialPresets::problem(minimal[0]));

    EXPECT_TRUE(SerialPresets::parse(R"([{"id":"a","baud":"9600"}])").empty());   // one bad type spoils the file
    EXPECT_TRUE(SerialPresets::parse(R"([{"id":"a"}, []])").empty());
    EXPECT_TRUE(SerialPresets::parse("not json").empty());
    EXPECT_EQ(SerialPresets::parse(R"([{"id":"a","baud":null,"extra":[1]}])")[0].baud, 9600);

    SerialPreset p{"x", "V", "F"};
    struct Case { void (*edit)(SerialPreset&); std::optional<std::string> problem; };
    const Case cases[] = {
        {[](SerialPreset& q) { q.family = ""; }, "id, vendor and family are required"},
        {[](SerialPreset& q) { q.baud = 299; }, "baud out of range"},
        {[](SerialPreset& q) { q.baud = 300; }, std::nullopt},
        {[](SerialPreset& q) { q.baud = 4'000'000; }, std::nullopt},
        {[](SerialPreset& q) { q.baud = 4'000'001; }, "baud out of range"},
        {[](SerialPreset& q) { q.dataBits = 9; }, "data bits must be 5 to 8"},
        {[](SerialPreset& q) { q.parity = "None"; }, "unknown parity"},
        {[](SerialPreset& q) { q.stopBits = "1.0"; }, "unknown stop bits"},
        {[](SerialPreset& q) { q.flowControl = "hw"; }, "unknown flow control"},
        {[](SerialPreset& q) { q.source = "yes"; }, "unknown source"},
    };
    for (const auto& c : cases) {
        SerialPreset q = p;
        c.edit(q);
        EXPECT_EQ(SerialPresets::problem(q), c.problem);
    }

    SerialPreset first{"same", "V", "one"}, second{"same", "V", "two"}, bad{"bad", "V", "F"};
    second.baud = 115200;
    bad.parity = "None";
    const auto kept = SerialPresets::usable({first, bad, second});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].family, "one");
}

TEST(SerialPresets, GroupingAndMatching)
{
    SerialPreset a{"a", "Cisco", "A"}, b{"b", "Juniper", "B"}, c{"c", "Cisco", "C"};
    c.baud = 115200;
    const auto groups = SerialPresets::byVendor({a, b, c});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, "Cisco");
    EXPECT_EQ(groups[0].second.size(), 2u);
    EXPECT_EQ(groups[1].first, "Juniper");

    const std::vector<SerialPreset> presets{a, b, c};
    EXPECT_EQ(SerialPresets::matching(SerialLine{}, presets).size(), 2u);
    EXPECT_FALSE(SerialPresets::match(SerialLine{}, presets));                       // a and b tie
    EXPECT_FALSE(SerialPresets::shown(SerialLine{}, std::nullopt, presets));
    EXPECT_EQ(SerialPresets::shown(SerialLine{}, std::string("b"), presets)->id, "b");
    const SerialLine edited{115200, 8, "none", "1", "none"};
    EXPECT_EQ(SerialPresets::shown(edited, std::string("b"), presets)->id, "c");   // b no longer fits
    EXPECT_FALSE(SerialPresets::shown(std::nullopt, std::string("b"), presets));
}

// The shipped catalogue must be usable as a whole: a broken file would silently offer nothing.
TEST(SerialPresets, ShippedFileIsWhole)
{
    const auto file = SerialPresets::find(std::nullopt, {fs::path(OSTREL_SOURCE_DIR)});
    ASSERT_TRUE(file);
    std::ifstream in(*file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto decoded = SerialPresets::parse(std::string_view(text));
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(SerialPresets::usable(decoded).size(), decoded.size());
    EXPECT_EQ(SerialPresets::load(*file), decoded);
    EXPECT_FALSE(SerialPresets::all().empty());
}

TEST(ResourceFinder, WalksUpALimitedNumberOfLevels)
{
    ostrel::testsupport::TempDir tree;
    fs::create_directories(tree.path() / "resources/help");
    std::ofstream(tree.path() / "resources/help/index.html") << "x";
    const fs::path three = tree.path() / "a/b/c";
    const fs::path eight = tree.path() / "a/b/c/d/e/f/g/h";
    fs::create_directories(eight);

    int tries = 0;
    const auto counting = [&](const std::string& path) { ++tries; return fs::exists(path); };
    EXPECT_EQ(ResourceFinder::find(HelpPages::file, std::nullopt, "resources", {three}, 8, counting),
              tree.path() / "resources/help/index.html");
    EXPECT_EQ(tries, 4);
    EXPECT_FALSE(ResourceFinder::find(HelpPages::file, std::nullopt, "resources", {eight}, 8));
    EXPECT_TRUE(ResourceFinder::find(HelpPages::file, std::nullopt, "resources", {tree.path()}, 0));

    // A folder another account can write to stops the walk: a file planted above it is not taken.
    fs::permissions(tree.path() / "a/b", fs::perms::all);
    EXPECT_FALSE(ResourceFinder::find(HelpPages::file, std::nullopt, "resources", {three}, 8));
    fs::permissions(tree.path() / "a/b", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                             | fs::perms::others_read | fs::perms::others_exec);

    ostrel::testsupport::TempDir installed;
    fs::create_directories(installed.path() / "help");
    std::ofstream(installed.path() / "help/index.html") << "y";
    EXPECT_EQ(ResourceFinder::find(HelpPages::file, installed.path(), "resources", {three}, 8),
              installed.path() / "help/index.html");
}

TEST(HelpPages, AnchorsAndRedirect)
{
    const std::string base = HelpPages::onlineAddress("team.example.co");
    EXPECT_EQ(base, "https://team.example.co/help/linux/");
    EXPECT_EQ(HelpPages::online("team.example.co", std::string("getting-started")), base + "#getting-started");
    for (const char* refused : {"Getting Started", "\u00fcber", ""})
        EXPECT_EQ(HelpPages::online("team.example.co", std::string(refused)), base) << refused;
    EXPECT_EQ(HelpPages::online("team.example.co", std::nullopt), base);
    EXPECT_FALSE(HelpPages::redirectPage("file:///x", "a b"));
    EXPECT_FALSE(HelpPages::redirectPage("file:///x", ""));

    const auto page = *HelpPages::redirectPage("file:///tmp/a&b/index.html", "serial");
    EXPECT_EQ(page,
              "<!doctype html>\n"
              "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ostrel Help</title>\n"
              "<meta http-equiv=\"refresh\" content=\"0; url=file:///tmp/a&amp;b/index.html#serial\"></head>\n"
              "<body><p><a href=\"file:///tmp/a&amp;b/index.html#serial\">Open Ostrel Help</a></p></body></html>\n");
}
