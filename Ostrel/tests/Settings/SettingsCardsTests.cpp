// The AI tools, approval prompts, assistant tools and phone control cards of the Settings page:
// their rules as tables, then each card through the real main window over a real vault, its
// controls changed and read back from the vault and from the page drawn again.

#include "../ComposedApp.h"

#include "Ostrel/Home/MainView.h"
#include "Ostrel/Control/ConnectCenter.h"
#include "Ostrel/Settings/AiPromptsCard.h"
#include "Ostrel/Settings/AiToolsSettings.h"
#include "Ostrel/Settings/CardRules.h"
#include "Ostrel/Settings/SettingsPage.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Pasteboard.h"
#include "OstrelAppCore/Control/ControlNoPrompt.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>

#include <sys/stat.h>

namespace ostrel::app::test {

namespace {

using data::Timestamp;

// Failure reports kept for the test instead of the error log.
class KeptFailures : public FailureReports {
public:
    std::optional<std::string> record(const std::string& title, const std::exception& error,
                                      std::chrono::system_clock::time_point) override
    {
        titles.push_back(title);
        return title + ": " + error.what();
    }
    void closed() override {}
    std::vector<std::string> titles;
};

// Says no to every question, so the sign-in's one-time always-use offer changes no file.
class SaysNo : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        AlertAnswer answer;
        answer.button = alert.buttons.size() > 1 ? 1 : 0;
        return answer;
    }
};

data::ClientRow client(const std::string& name)
{
    data::ClientRow row;
    row.id = data::Guid::random();
    row.name = name;
    return row;
}

} // namespace

TEST(SettingsCardRules, OnOffSwitchesAreOnUnlessTheyHoldExactlyOff)
{
    for (const auto& [stored, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"off", false}, {"", true}, {"OFF", true}, {"Off", true}, {" off", true},
             {"on", true}, {"false", true}})
        EXPECT_EQ(SettingSwitch::isOn(stored), on) << stored.value_or("(absent)");
    EXPECT_EQ(SettingSwitch::valueFor(true), std::nullopt);
    EXPECT_EQ(SettingSwitch::valueFor(false), "off");
}

TEST(SettingsCardRules, TheNoticeSentenceAndTheDurationShown)
{
    const auto utc = platform::TimeZone::utc();
    const auto end = Timestamp::fromCivil(2026, 3, 1, 17, 5, 0, 0);
    EXPECT_EQ(AiPrompts::notice(0, std::nullopt, false, utc),
              "AI tools can use every saved client and login without asking you first, until you sign out or quit "
              "Ostrel; deletes still ask. Every use is still written to the audit log. A notice at the top of the "
              "window says so while this is on.");
    EXPECT_EQ(AiPrompts::notice(2, end, true, utc).rfind(
                  "AI tools can use 2 chosen clients without asking you first, until 17:05, and can delete without "
                  "asking.",
                  0),
              0u);
    EXPECT_EQ(AiPrompts::notice(1, std::nullopt, false, utc).rfind("AI tools can use 1 chosen client without", 0), 0u);
    const auto berlin = platform::TimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    EXPECT_NE(AiPrompts::notice(3, end, false, *berlin).find("until 18:05; deletes still ask"), std::string::npos);

    const auto now = Timestamp::fromCivil(2026, 3, 1, 9, 0, 0, 0);
    struct Case {
        std::optional<double> hoursLeft;
        std::optional<int> shown;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt}, {2.5, 4}, {20.0 / 60, 1}, {6, 8}, {30, 24},
                                           {1.5, 4}, {1, 1}, {8, 8}, {24, 24}, {4.49, 4}, {-3, 1}})
        EXPECT_EQ(AiPrompts::hours(c.hoursLeft ? std::optional(now.addingHours(*c.hoursLeft)) : std::nullopt, now),
                  c.shown)
            << c.hoursLeft.value_or(-1);
    EXPECT_EQ(AiPrompts::hourLabel(1), "For 1 hour");
    EXPECT_EQ(AiPrompts::hourLabel(24), "For 24 hours");
}

TEST(SettingsCardRules, ClientsSortByLocaleStablyAndTheSelectionFollowsTheVaultsOrder)
{
    const std::vector<data::ClientRow> clients{client("beta"), client("zed"), client("Alpha"), client("\xc3\x89mile"),
                                               client("alpha")};
    std::vector<std::string> names;
    for (const size_t index : AiPrompts::order(clients))
        names.push_back(clients[index].name);
    // Equal names keep the vault's order; an accented name sorts by its letter, not its code.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "\xc3\x89mile", "zed"}));

    const data::Guid gone = data::Guid::random();
    const std::set<data::Guid> chosen{clients[4].id, gone, clients[1].id};
    EXPECT_EQ(AiPrompts::selection(clients, chosen, clients[0].id, true),
              (std::vector<data::Guid>{clients[0].id, clients[1].id, clients[4].id}));
    EXPECT_EQ(AiPrompts::selection(clients, chosen, clients[1].id, false), (std::vector<data::Guid>{clients[4].id}));
}

TEST(SettingsCardRules, PhoneDatesLinesAndTheWaitNumber)
{
    EXPECT_EQ(PhoneRules::date("2025-03-04T05:06:07.123Z", "d MMM yyyy", "UTC"), "4 Mar 2025");
    EXPECT_EQ(PhoneRules::date("2025-03-04T23:30:00Z", "d MMM, HH:mm", "Europe/Berlin"), "5 Mar, 00:30");
    EXPECT_EQ(PhoneRules::date("yesterday", "d MMM yyyy", "UTC"), std::nullopt);
    EXPECT_EQ(PhoneRules::date(std::string(), "d MMM yyyy", "UTC"), std::nullopt);
    const std::string dot = "  \xc2\xb7  ";
    EXPECT_EQ(PhoneRules::pairLine("Pixel 8", "2025-03-04T05:06:07.123Z", std::nullopt, "UTC"),
              "Pixel 8" + dot + "paired 4 Mar 2025" + dot + "not seen yet");
    EXPECT_EQ(PhoneRules::pairLine(" \t", "not a date", std::string("2025-03-04T05:06:07Z"), "UTC"),
              "last seen 4 Mar, 05:06");

    for (const auto& [typed, number] : std::vector<std::pair<std::string, std::optional<int64_t>>>{
             {" 45 ", 45}, {"+30", 30}, {"-5", -5}, {"\t300", 300}, {"", std::nullopt}, {"   ", std::nullopt},
             {"ten", std::nullopt}, {"1e2", std::nullopt}, {"+-1", std::nullopt}, {"4 5", std::nullopt},
             {"99999999999999999999", std::nullopt}, {"+", std::nullopt}})
        EXPECT_EQ(PhoneRules::number(typed), number) << typed;
}

class SettingsCards : public ComposedApp {
protected:
    SettingsCards() { Prompts::setFailureReports(failures); }
    ~SettingsCards() override
    {
        Prompts::setFailureReports(nullptr);
        Pasteboard::setCopier(nullptr);
    }

    SettingsPage* openSettings()
    {
        app->page.set(Page::Settings);
        SettingsPage* page = nullptr;
        waitFor([&] {
            const auto pages = all<SettingsPage>(*windowed.window);
            page = pages.isEmpty() ? nullptr : pages.front();
            return page != nullptr && visible<QWidget>("mcpEnabled") != nullptr;
        });
        return page;
    }

    void reopen()
    {
        QPointer<SettingsPage> old(openSettings());
        app->page.set(std::nullopt);
        ASSERT_TRUE(waitFor([&] { return old.isNull(); }));
        ASSERT_TRUE(openSettings());
    }

    // The named widget of the page as it is drawn now (a redraw hides the old ones first).
    template <class T> T* visible(const QString& name)
    {
        for (auto* page : all<SettingsPage>(*windowed.window))
            for (auto* each : page->findChildren<T*>(name))
                if (each->isVisibleTo(page))
                    return each;
        return nullptr;
    }
    // The same once the page has settled: no redraw waits, and the new widgets are shown.
    template <class T> T* shown(const QString& name, std::chrono::milliseconds limit = 5s)
    {
        T* found = nullptr;
        waitFor([&] { return !pending() && (found = visible<T>(name)) != nullptr; }, limit);
        return found;
    }
    // Absent from the page drawn now; call it once a widget of that drawing is shown.
    bool absent(const QString& name) { return !pending() && !visible<QWidget>(name); }

    // Waits for the page drawn after a change to show the box with that tick.
    bool ticked(const QString& name, bool on)
    {
        return waitFor([&] {
            auto* box = visible<QCheckBox>(name);
            return box && box->isChecked() == on && !pending();
        });
    }

    // A redraw is still waiting on the main queue, or the AI tools' file work has not ended.
    bool pending()
    {
        if (const auto connect = app->connectCenter(); connect && connect->isWorking())
            return true;
        for (auto* view : all<MainView>(*windowed.window))
            if (view->reloadQueued())
                return true;
        return false;
    }

    std::optional<std::string> setting(const std::string& key) { return app->workspace.get()->setting(key); }

    void click(const QString& name)
    {
        auto* box = shown<QAbstractButton>(name);
        ASSERT_TRUE(box) << name.toStdString();
        box->click();
    }

    // The vault's next save fails: its folder is read-only and the temporary name is taken, so
    // it fails for root too.
    void blockSaves(bool blocked)
    {
        const auto path = app->session->vault()->path();
        if (blocked) {
            fs::create_directory(path.string() + ".tmp");
            ::chmod(path.parent_path().c_str(), 0500);
        } else {
            ::chmod(path.parent_path().c_str(), 0700);
            fs::remove(path.string() + ".tmp");
        }
    }

    std::shared_ptr<KeptFailures> failures = std::make_shared<KeptFailures>();
};

TEST_F(SettingsCards, TheAiToolsSwitchStoresOnlyOffAndAFailedWriteIsToldAndRedrawn)
{
    signIn();
    ASSERT_TRUE(openSettings());
    const std::string key = "mcp.enabled";
    EXPECT_TRUE(ticked("mcpEnabled", true));
    click("mcpEnabled");
    EXPECT_TRUE(ticked("mcpEnabled", false));
    EXPECT_EQ(setting(key), "off");
    reopen();
    EXPECT_TRUE(ticked("mcpEnabled", false));
    click("mcpEnabled");
    EXPECT_TRUE(ticked("mcpEnabled", true));
    EXPECT_EQ(setting(key), std::nullopt);
    // Any other stored text reads as on.
    for (const std::string stored : {"OFF", "", "no"}) {
        app->workspace.get()->setSetting(key, stored);
        EXPECT_TRUE(ticked("mcpEnabled", true)) << stored;
    }
    app->workspace.get()->setSetting(key, std::nullopt);

    // A write that cannot be saved is reported and the box shows what the vault still holds.
    blockSaves(true);
    click("mcpEnabled");
    blockSaves(false);
    EXPECT_EQ(failures->titles, (std::vector<std::string>{"Couldn't save that"}));
    EXPECT_TRUE(ticked("mcpEnabled", true));
    EXPECT_EQ(setting(key), std::nullopt);

    // Copy puts the whole line on the clipboard: this executable, quoted, then the MCP switch.
    std::string copied;
    Pasteboard::setCopier([&](const std::string& text) { copied = text; });
    click("copyClaudeCommand");
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(copied, "claude mcp add --scope user ostrel -- '" + exe + "' --mcp");
    EXPECT_EQ(shown<QLabel>("claudeCommand")->text().toStdString(), copied);
}

TEST_F(SettingsCards, TheAssistantToolsCardKeepsGroupsUnderTheMasterAndTheAuditSwitchApart)
{
    signIn();
    ASSERT_TRUE(openSettings());
    const QStringList keys{"assistant.tools",       "assistant.tools.audit", "assistant.tools.screen",
                           "assistant.tools.lists", "assistant.tools.files", "assistant.tools.propose",
                           "mcp.audit"};
    for (const auto& key : keys)
        EXPECT_TRUE(ticked(key, true)) << key.toStdString();
    EXPECT_EQ(shown<QCheckBox>("assistant.tools.audit")->text(),
              "Audit log: search and summarise the audit log (asks once per sign-in)");

    click("assistant.tools.screen");
    EXPECT_TRUE(ticked("assistant.tools.screen", false));
    EXPECT_EQ(setting("assistant.tools.screen"), "off");
    click("assistant.tools");
    EXPECT_TRUE(ticked("assistant.tools", false));
    EXPECT_EQ(setting("assistant.tools"), "off");
    // The groups keep their ticks but wait for the master; the audit switch does not.
    EXPECT_FALSE(shown<QWidget>("assistantGroups")->isEnabled());
    EXPECT_FALSE(shown<QCheckBox>("assistant.tools.screen")->isChecked());
    EXPECT_TRUE(shown<QCheckBox>("assistant.tools.files")->isChecked());
    EXPECT_TRUE(shown<QCheckBox>("mcp.audit")->isEnabled());
    click("mcp.audit");
    EXPECT_TRUE(ticked("mcp.audit", false));
    EXPECT_EQ(setting("mcp.audit"), "off");
    reopen();
    EXPECT_TRUE(ticked("mcp.audit", false));
    EXPECT_TRUE(ticked("assistant.tools", false));
    click("assistant.tools");
    EXPECT_TRUE(ticked("assistant.tools", true));
    click("assistant.tools.screen");
    EXPECT_TRUE(ticked("assistant.tools.screen", true));
    EXPECT_EQ(setting("assistant.tools"), std::nullopt);
    EXPECT_EQ(setting("assistant.tools.screen"), std::nullopt);

    blockSaves(true);
    click("mcp.audit");
    ASSERT_TRUE(waitFor([&] { return !pending(); }));
    click("assistant.tools.lists");
    blockSaves(false);
    EXPECT_EQ(failures->titles, (std::vector<std::string>{"Couldn't save that", "Couldn't save that"}));
    EXPECT_TRUE(ticked("assistant.tools.lists", true));
    EXPECT_TRUE(ticked("mcp.audit", false));
}

TEST_F(SettingsCards, TheApprovalPromptsCardWaivesQuestionsForAChosenTimeAndClients)
{
    signIn();
    for (const std::string name : {"beta", "Alpha", "alpha"}) {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = "ssh";
        draft.host = "example.invalid";
        save(draft);
    }
    const auto clients = app->workspace.get()->clients();
    ASSERT_TRUE(openSettings());
    EXPECT_TRUE(ticked("noPrompt", false));
    EXPECT_TRUE(absent("noPromptHours"));

    click("noPrompt");
    EXPECT_TRUE(ticked("noPrompt", true));
    EXPECT_EQ(setting("mcp.noprompt"), "session");
    auto* menu = static_cast<Choice*>(shown<QComboBox>("noPromptHours"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->itemLabels(), (QStringList{"For 1 hour", "For 4 hours", "For 8 hours", "For 24 hours",
                                               "Until I sign out or quit Ostrel"}));
    EXPECT_EQ(menu->shownItem(), 4);
    EXPECT_EQ(shown<QLabel>("noPromptNotice")->text().toStdString(), AiPrompts::notice(0, std::nullopt, false));

    // Eight hours from the moment of the choice.
    const auto before = Timestamp::now();
    menu->pick(2);
    ASSERT_TRUE(waitFor([&] { return setting("mcp.noprompt") == "until" && !pending(); }));
    const auto until = core::ControlNoPrompt::until(*app->workspace.get());
    ASSERT_TRUE(until);
    EXPECT_NEAR(until->secondsSince(before), 8 * 3600, 5);
    ASSERT_TRUE(waitFor([&] {
        auto* again = static_cast<Choice*>(visible<QComboBox>("noPromptHours"));
        return again && again->shownItem() == 2;
    }));

    click("noPromptDeletes");
    EXPECT_TRUE(ticked("noPromptDeletes", true));
    EXPECT_EQ(setting("mcp.noprompt.deletes"), "on");
    EXPECT_EQ(static_cast<ThemedLabel*>(shown<QLabel>("noPromptDeletesWarning"))->color(), ThemeColor(ThemeRole::Danger));

    // The list shows the clients in locale order; a tick stores the vault's order.
    auto* list = shown<PromptClientsList>("noPromptClients");
    ASSERT_TRUE(list);
    auto* model = list->clients();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->data(model->index(0), Qt::DisplayRole).toString(), "Alpha");
    EXPECT_EQ(model->data(model->index(1), Qt::DisplayRole).toString(), "alpha");
    EXPECT_EQ(model->data(model->index(2), Qt::DisplayRole).toString(), "beta");
    model->setData(model->index(2), Qt::Checked, Qt::CheckStateRole);
    ASSERT_TRUE(waitFor([&] { return setting("mcp.noprompt.clients").has_value() && !pending(); }));
    model = shown<PromptClientsList>("noPromptClients")->clients();
    model->setData(model->index(0), Qt::Checked, Qt::CheckStateRole);
    ASSERT_TRUE(waitFor([&] {
        return setting("mcp.noprompt.clients") == clients[0].id.description() + "," + clients[1].id.description() &&
               !pending();
    }));
    EXPECT_NE(shown<QLabel>("noPromptNotice")->text().indexOf("2 chosen clients"), -1);

    // Off and on again keeps the clients and the deletions choice.
    click("noPrompt");
    EXPECT_TRUE(ticked("noPrompt", false));
    EXPECT_EQ(setting("mcp.noprompt"), std::nullopt);
    EXPECT_EQ(setting("mcp.noprompt.until"), std::nullopt);
    click("noPrompt");
    EXPECT_TRUE(ticked("noPrompt", true));
    EXPECT_EQ(setting("mcp.noprompt.deletes"), "on");
    reopen();
    model = shown<PromptClientsList>("noPromptClients")->clients();
    EXPECT_EQ(model->data(model->index(0), Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model->data(model->index(1), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(model->data(model->index(2), Qt::CheckStateRole).toInt(), Qt::Checked);

    // A change that cannot be saved is told, and the card shows what is stored.
    blockSaves(true);
    click("noPromptDeletes");
    blockSaves(false);
    EXPECT_EQ(failures->titles, (std::vector<std::string>{"Couldn't save that"}));
    EXPECT_TRUE(ticked("noPromptDeletes", true));

    // Unticking the last clients brings back "every saved client".
    model = shown<PromptClientsList>("noPromptClients")->clients();
    model->setData(model->index(0), Qt::Unchecked, Qt::CheckStateRole);
    ASSERT_TRUE(waitFor([&] { return !pending(); }));
    model = shown<PromptClientsList>("noPromptClients")->clients();
    model->setData(model->index(2), Qt::Unchecked, Qt::CheckStateRole);
    ASSERT_TRUE(waitFor([&] { return !setting("mcp.noprompt.clients") && !pending(); }));
    EXPECT_NE(shown<QLabel>("noPromptNotice")->text().indexOf("every saved client and login"), -1);
}

TEST_F(SettingsCards, TheAiToolsFoundAreConnectedFixedAndRemovedInTheirOwnFiles)
{
    const fs::path home = platform::Paths::home();
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string quoted = '"' + exe + '"';
    // Claude Code names another copy; Cursor's file is not JSON; Codex has no file yet.
    std::ofstream(home / ".claude.json") << R"({"mcpServers": {"ostrel": {"command": "/opt/old/ostrel", "args": ["--mcp"]}}})";
    fs::create_directories(home / ".cursor");
    std::ofstream(home / ".cursor" / "mcp.json") << "{ not json";
    fs::create_directories(home / ".codex");
    Prompts::setPresenter(std::make_shared<SaysNo>());
    signIn();
    ASSERT_TRUE(openSettings());
    const auto pill = [&](const std::string& id) {
        auto* found = visible<Pill>(QString::fromStdString("aiTool." + id));
        return found ? found->accessibleName().toStdString() : std::string("(no row)");
    };
    ASSERT_TRUE(shown<QWidget>("remove.claude-code"));
    EXPECT_EQ(pill("claude-code"), "Connected to another copy of Ostrel");
    EXPECT_TRUE(visible<QWidget>("connect.claude-code"));
    EXPECT_EQ(pill("cursor"), "Not connected");
    EXPECT_FALSE(visible<QWidget>("remove.cursor"));
    EXPECT_EQ(pill("codex"), "Not connected");
    EXPECT_EQ(pill("claude-desktop"), "(no row)");

    click("connect.claude-code");   // "Fix"
    ASSERT_TRUE(waitFor([&] { return pill("claude-code") == "Connected" && !pending(); }));
    EXPECT_FALSE(visible<QWidget>("connect.claude-code"));
    EXPECT_NE(fileText((home / ".claude.json").string()).find(quoted), std::string::npos);
    EXPECT_EQ(shown<QLabel>("aiConnectNote")->text(), "Connected to Claude Code. Start a new Claude Code session afterwards.");

    click("connect.cursor");
    ASSERT_TRUE(waitFor([&] {
        auto* note = visible<QLabel>("aiConnectNote");
        return note && note->text().contains("isn't valid JSON") && !pending();
    }));
    EXPECT_EQ(static_cast<ThemedLabel*>(shown<QLabel>("aiConnectNote"))->color(), ThemeColor(ThemeRole::Danger));
    EXPECT_EQ(fileText((home / ".cursor" / "mcp.json").string()), "{ not json");
    EXPECT_EQ(pill("cursor"), "Not connected");

    click("connect.codex");
    ASSERT_TRUE(waitFor([&] { return pill("codex") == "Connected" && !pending(); }));
    EXPECT_NE(fileText((home / ".codex" / "config.toml").string()).find(exe), std::string::npos);
    click("remove.codex");
    ASSERT_TRUE(waitFor([&] { return pill("codex") == "Not connected" && !pending(); }));
    EXPECT_EQ(fileText((home / ".codex" / "config.toml").string()).find(exe), std::string::npos);
    EXPECT_EQ(static_cast<ThemedLabel*>(shown<QLabel>("aiConnectNote"))->color(), ThemeColor(ThemeRole::Muted));
    EXPECT_EQ(shown<QLabel>("aiConnectNote")->text().toStdString(),
              "Removed from Codex and the ChatGPT desktop app. Start a new Codex session, or restart the ChatGPT "
              "desktop app.");

    // Always-use: the box shows what Claude Code's settings now hold, its note under it.
    click("claudeAlways");
    EXPECT_TRUE(ticked("claudeAlways", true));
    EXPECT_EQ(shown<QLabel>("claudeAlwaysNote")->text(),
              "Claude Code now runs commands only through Ostrel. Start a new Claude Code session for it to take effect.");
    EXPECT_NE(fileText((home / ".claude" / "settings.json").string()).find("Bash"), std::string::npos);
    click("claudeAlways");
    EXPECT_TRUE(ticked("claudeAlways", false));
    EXPECT_EQ(shown<QLabel>("claudeAlwaysNote")->text(),
              "Claude Code can use its own shell again. Start a new Claude Code session for it to take effect.");

    // A file edited elsewhere shows as it is when the page is opened again.
    std::ofstream(home / ".claude.json") << "{}";
    reopen();
    ASSERT_TRUE(waitFor([&] { return pill("claude-code") == "Not connected"; }));
}

TEST_F(SettingsCards, TheDemoShowsThePhoneHintAndTheInstalledPathInTheCommand)
{
    startDemo();
    ASSERT_TRUE(openSettings());
    // The demo's own executable, not an installed one that may not exist.
    EXPECT_EQ(shown<QLabel>("claudeCommand")->text().toStdString(),
              "claude mcp add --scope user ostrel -- '" + fs::read_symlink("/proc/self/exe").string() + "' --mcp");
    EXPECT_TRUE(absent("phoneEnabled"));
    // No folder to look in: no tools, and always-use cannot be switched.
    auto* always = shown<QCheckBox>("claudeAlways");
    ASSERT_TRUE(always);
    EXPECT_FALSE(always->isEnabled());
    bool none = false;
    for (auto* label : all<QLabel>(*windowed.window))
        none = none || label->text().startsWith("No AI tools found on this computer.");
    EXPECT_TRUE(none);
    bool hint = false;
    for (auto* label : all<QLabel>(*windowed.window))
        hint = hint || label->text() == "Phone control needs a signed-in account on this computer.";
    EXPECT_TRUE(hint);
    QStringList order;
    for (auto* header : all<SectionHeader>(*windowed.window))
        if (!header->objectName().isEmpty())
            order << header->objectName();
    EXPECT_EQ(order.mid(0, 4), (QStringList{"ai", "phone", "assistant", "background"}));
}

} // namespace ostrel::app::test
