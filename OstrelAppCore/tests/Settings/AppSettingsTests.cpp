#include "OstrelAppCore/Settings/AppSettings.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/SmallDisk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>

using namespace ostrel::core;
using ostrel::data::Guid;
using ostrel::data::JSONValue;
namespace Files = ostrel::platform::Files;

namespace {

std::filesystem::path settingsPath()
{
    return ostrel::platform::Paths::configHome() / "Ostrel" / "settings.json";
}

void writeFile(const std::string& text)
{
    Files::ensureFolder(settingsPath().parent_path());
    Files::writeAtomic(settingsPath(), text);
}

JSONValue savedFile()
{
    const auto text = Files::readText(settingsPath());
    EXPECT_TRUE(text);
    return JSONValue::parse(text.value_or("null"));
}

const Guid Client = *Guid::parse("0f4e5a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");

} // namespace

TEST(AppSettings, DefaultsWithoutFileAndNothingWrittenUntilAChange)
{
    AppSettings settings;
    EXPECT_EQ(settings.theme(), "dark");
    EXPECT_TRUE(settings.autocompleteDetail());
    EXPECT_TRUE(settings.closeKeepsRunning());
    EXPECT_TRUE(settings.crashReports());
    EXPECT_FALSE(settings.aiOfferDone());
    EXPECT_FALSE(settings.trayHintDone());
    EXPECT_TRUE(settings.terminalDefaults().isEmpty());
    EXPECT_FALSE(settings.clientLook(Client));
    EXPECT_TRUE(settings.claudeAlwaysAdded().empty());
    EXPECT_FALSE(std::filesystem::exists(settingsPath()));

    settings.setTrayHintDone(true);
    const auto saved = savedFile();
    EXPECT_EQ(saved.text(),
              R"({"AutocompleteDetail":true,"Theme":"dark","Terminal":{"FontFamily":null,"FontSize":null,)"
              R"("Bold":null,"LineHeight":null,"Cursor":null,"CursorBlink":null,"Scheme":null},"Clients":{},)"
              R"("AiOfferDone":false,"ClaudeAlwaysAsked":false,"ClaudeAlwaysAdded":[],"CloseKeepsRunning":true,)"
              R"("TrayHintDone":true,"CrashReports":true})");
    EXPECT_EQ(Files::modeOf(settingsPath()), 0600u);
    EXPECT_EQ(Files::modeOf(settingsPath().parent_path()), 0700u);
}

TEST(AppSettings, TolerantReading)
{
    struct Case { const char* name; const char* file; std::string theme; bool closeKeepsRunning; };
    const Case cases[] = {
        {"array", "[]", "dark", true},
        {"not json", "theme=light", "dark", true},
        {"wrong case value", R"({"Theme":"Dark"})", "dark", true},
        {"unknown theme", R"({"Theme":"blue"})", "dark", true},
        {"lower-case key", R"({"theme":"light"})", "light", true},
        {"string flag", R"({"CloseKeepsRunning":"false","Theme":"system"})", "system", true},
        {"real flag", R"({"CloseKeepsRunning":false})", "dark", false},
        {"last occurrence wins", R"({"Theme":"light","Theme":"system"})", "system", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        AppSettings settings;
        EXPECT_EQ(settings.theme(), c.theme);
        EXPECT_EQ(settings.closeKeepsRunning(), c.closeKeepsRunning);
    }

    writeFile(R"({"ClaudeAlwaysAdded":["a",3,"b"],"Clients":{"0F4E5A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B":{"Bold":true},)"
              R"("11111111-1111-1111-1111-111111111111":{}}})");
    AppSettings settings;
    EXPECT_EQ(settings.claudeAlwaysAdded(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(settings.clientLook(Client));
    EXPECT_EQ(settings.clientLook(Client)->bold, true);
    EXPECT_FALSE(settings.clientLook(*Guid::parse("11111111-1111-1111-1111-111111111111")));
    settings.setAiOfferDone(true);
    const JSONValue saved = savedFile();
    const auto* clients = saved.find("Clients")->objectValue();
    ASSERT_EQ(clients->members.size(), 1u);
    EXPECT_EQ(clients->members[0].key, Client.description());
}

TEST(AppSettings, ChangesNotifyOnceAndOnlyWhenSomethingChanged)
{
    AppSettings settings;
    std::atomic<int> calls = 0;
    const auto id = settings.observe([&] {
        ++calls;
        settings.theme();   // observers run outside the lock
    });
    settings.setTheme("blue");                  // stored "dark" already: no change
    settings.setCrashReports(true);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(settingsPath()));

    settings.setTheme("light");
    EXPECT_EQ(calls, 1);
    settings.setTheme("blue");                  // becomes "dark": a change
    EXPECT_EQ(settings.theme(), "dark");
    EXPECT_EQ(calls, 2);

    settings.setClientLook(Client, TerminalLook{});   // nothing saved: nothing to remove
    EXPECT_EQ(calls, 2);
    TerminalLook look;
    look.cursor = "bar";
    settings.setClientLook(Client, look);
    settings.setClientLook(Client, look);
    EXPECT_EQ(calls, 3);
    settings.setClientLook(Client, TerminalLook{});
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(settings.clientLook(Client));
    settings.setClientLook(Guid::empty, look);
    EXPECT_EQ(calls, 4);

    settings.removeObserver(id);
    settings.setTheme("system");
    EXPECT_EQ(calls, 4);
}

TEST(AppSettings, ClientKeysAreWrittenInOrderAndCrashIdIsStable)
{
    AppSettings settings;
    TerminalLook look;
    look.bold = true;
    const char* ids[] = {"cccccccc-0000-4000-8000-000000000000", "aaaaaaaa-0000-4000-8000-000000000000",
                         "bbbbbbbb-0000-4000-8000-000000000000"};
    for (const char* id : ids)
        settings.setClientLook(*Guid::parse(id), look);
    const JSONValue saved = savedFile();
    const auto* clients = saved.find("Clients")->objectValue();
    ASSERT_EQ(clients->members.size(), 3u);
    EXPECT_EQ(clients->members[0].key, ids[1]);
    EXPECT_EQ(clients->members[1].key, ids[2]);
    EXPECT_EQ(clients->members[2].key, ids[0]);

    std::filesystem::remove(settingsPath());
    AppSettings fresh;
    const std::string id = fresh.crashReportId();
    EXPECT_TRUE(Guid::parse(id));
    EXPECT_EQ(fresh.crashReportId(), id);
    EXPECT_EQ(savedFile().row().str("CrashReportId"), id);
    EXPECT_EQ(AppSettings().crashReportId(), id);
}

TEST(AppSettings, AppearanceLetsTheClientLookWin)
{
    AppSettings settings;
    TerminalLook defaults;
    defaults.fontSize = 15;
    defaults.foreground = 0xFF010101;
    settings.setTerminalDefaults(defaults);
    TerminalLook mine;
    mine.foreground = 0xFF020202;
    settings.setClientLook(Client, mine);
    const auto appearance = settings.appearance(Client, "dark");
    EXPECT_EQ(appearance.foreground, 0xFF020202u);
    EXPECT_EQ(appearance.fontSize, 15);
    EXPECT_EQ(settings.appearance(std::nullopt, "dark").foreground, 0xFF010101u);
}

TEST(AppSettings, AFileInTheEarlierPlaceIsMovedOnceAndNeverReadAgain)
{
    const auto earlier = ostrel::platform::Paths::dataFolder() / "settings.json";
    Files::writeAtomic(earlier, std::string(R"({"Theme":"light"})"), 0600);
    {
        AppSettings settings;
        EXPECT_EQ(settings.file(), settingsPath());
        EXPECT_EQ(settings.theme(), "light");
    }
    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_EQ(Files::readText(settingsPath()), R"({"Theme":"light"})");
    // A file in the new place wins over one that turns up in the old one.
    Files::writeAtomic(earlier, std::string(R"({"Theme":"system"})"), 0600);
    AppSettings again;
    EXPECT_EQ(again.theme(), "light");
    EXPECT_TRUE(std::filesystem::exists(earlier));
}

TEST(AppSettings, SettingsInMemoryTouchNoFile)
{
    writeFile(R"({"Theme":"light"})");
    AppSettings settings{AppSettings::InMemory{}};
    EXPECT_EQ(settings.theme(), "dark");      // the person's file is not read
    settings.setTheme("system");
    EXPECT_EQ(settings.theme(), "system");
    EXPECT_TRUE(settings.file().empty());
    EXPECT_EQ(Files::readText(settingsPath()), R"({"Theme":"light"})");
}

// A change on a full disk holds for the run and is said once it could not be written; the next
// change that can be written saves both.
TEST(AppSettings, AChangeThatCannotBeWrittenIsToldAndKeptForTheNextSave)
{
    if (!ostrel::testsupport::SmallDisk::available())
        GTEST_SKIP() << "mounting a small disk needs root";
    ostrel::testsupport::SmallDisk disk(64 * 1024);
    const std::filesystem::path file = disk.path() / "settings.json";
    AppSettings settings(file);
    std::vector<std::string> told;
    settings.onSaveFailed = [&](const std::string& sentence) { told.push_back(sentence); };
    settings.setTheme("light");
    ASSERT_TRUE(told.empty());
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()))
            ;
    }
    settings.setTheme("system");
    EXPECT_EQ(told, std::vector<std::string>{AppSettings::saveFailedText});
    EXPECT_EQ(settings.theme(), "system") << "the change holds for the run";
    EXPECT_EQ(JSONValue::parse(*Files::readText(file)).objectValue()->find("Theme")->stringValue(), "light");
    std::filesystem::remove(disk / "fill");
    settings.setAutocompleteDetail(false);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(JSONValue::parse(*Files::readText(file)).objectValue()->find("Theme")->stringValue(), "system");
}
