// The in-app assistant's toolbox over the demo root state's workspace, with a stand-in window
// host and tab; the file tools reach the OpenSSH fixture through RemoteFs.

#include "AssistantFakes.h"

#include "QtApp.h"

#include "Ostrel/App/AppState.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAppCore/AiService/AssistantToolbox.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"
#include "OstrelPlatform/Text.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using core::AssistantToolbox;
using core::AssistantToolGroup;

namespace {

namespace fs = std::filesystem;

class Tab : public core::AssistantTab {
public:
    std::optional<data::ClientRow> row;
    std::string title = "zsh";
    bool connected = true;
    std::string screen = "$ ls\na.txt";
    mutable std::vector<int64_t> asked;
    core::PromptState state = core::PromptState::Ready;

    std::optional<data::ClientRow> client() const override { return row; }
    std::string name() const override { return title; }
    bool isConnected() const override { return connected; }
    std::string recentText(int64_t lines) const override
    {
        asked.push_back(lines);
        return screen;
    }
    core::PromptState promptState() const override { return state; }
};

using testsupport::connectTo;

class Host : public core::AssistantHost {
public:
    explicit Host(std::shared_ptr<AppState> app) : m_app(std::move(app)) {}
    std::shared_ptr<Tab> tab = std::make_shared<Tab>();
    std::set<data::Guid> open;
    std::deque<bool> answers;
    bool refuseRestNext = false;     // the next question is answered "Refuse the rest"
    std::vector<std::string> questions;     // title, then message
    int filesOpened = 0;
    std::shared_ptr<sessions::SshConnection> connection;

    core::Workspace& workspace() override { return *m_app->workspace.get(); }
    std::shared_ptr<core::AssistantTab> activeTab() override { return tab; }
    bool isOpen(const data::ClientRow& client) override { return open.contains(client.id); }
    std::shared_ptr<core::RemoteFs> openFiles(const data::ClientRow&, const core::CancelToken&) override
    {
        ++filesOpened;
        if (!connection)
            connection = connectTo(testsupport::Sshd::shared());
        return core::RemoteFs::open("server", connection);
    }
    core::HostAnswer ask(const std::string& title, const std::string& message, const std::string& yes) override
    {
        questions.push_back(title + " | " + yes);
        questions.push_back(message);
        if (refuseRestNext) {
            refuseRestNext = false;
            return core::HostAnswer::RefuseRest;
        }
        if (answers.empty())
            return core::HostAnswer::No;
        const bool answer = answers.front();
        answers.pop_front();
        return answer ? core::HostAnswer::Yes : core::HostAnswer::No;
    }

private:
    std::shared_ptr<AppState> m_app;
};

struct Toolbox {
    bool qt = (qtApp(), true);
    std::shared_ptr<AppState> app = AppState::make({"--demo"});
    std::shared_ptr<Host> host = std::make_shared<Host>(app);
    std::shared_ptr<AssistantToolbox> box = std::make_shared<AssistantToolbox>(host);

    core::Workspace& ws() { return *app->workspace.get(); }
    // The tool's text, or "refused: " and the sentence of its refusal.
    std::string call(const std::string& name, std::string_view args = "{}")
    {
        const auto& specs = AssistantToolbox::specs();
        const auto spec = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == name; });
        EXPECT_NE(spec, specs.end()) << name;
        try {
            return box->run(*spec, *ai::JSON::parse(args)->objectValue(), {});
        } catch (const std::exception& error) {
            return std::string("refused: ") + error.what();
        }
    }
    // The detail of the last "assistant.tool" entry of the vault's audit log.
    std::string lastAudit()
    {
        const auto entries = ws().auditEntries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->event == "assistant.tool" && it->kind == "ai")
                return it->detail ? it->detail->text() : "(none)";
        return "(no entry)";
    }
    size_t toolEntries()
    {
        size_t count = 0;
        for (const auto& entry : ws().auditEntries())
            count += entry.event == "assistant.tool";
        return count;
    }
    data::ClientRow client(const std::string& name, bool ai = true, std::string auth = "password")
    {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = "ssh";
        draft.host = "127.0.0.1";
        draft.username = "tester";
        draft.aiAllowed = ai;
        draft.options.auth = std::move(auth);
        draft.newSecret = core::ClientSecret{std::string("hunter2-saved-password"), std::nullopt, std::nullopt, std::nullopt};
        return ws().saveClient(draft);
    }
};

std::vector<std::string> names(const ai::AiToolList& tools)
{
    std::vector<std::string> out;
    for (const auto& tool : tools)
        out.push_back(tool->name());
    return out;
}

} // namespace

TEST(AssistantToolbox, SwitchesAndNote)
{
    struct Case { const char* name; std::map<std::string, std::string> settings; std::vector<std::string> tools; std::string note; };
    const std::vector<std::string> all = AssistantToolbox::names();
    const std::map<std::string, std::string> groupsOff = {{"assistant.tools.audit", "off"}, {"assistant.tools.screen", "off"},
                                                          {"assistant.tools.lists", "off"}, {"assistant.tools.files", "off"},
                                                          {"assistant.tools.propose", "off"}};
    auto onlyListsAndPropose = groupsOff;
    onlyListsAndPropose.erase("assistant.tools.lists");
    onlyListsAndPropose.erase("assistant.tools.propose");
    const Case cases[] = {
        {"everything on", {}, all,
         "It can use: audit log, terminal output, saved items, files, suggestions. It never runs commands or changes files."},
        {"only \"off\" is off", {{"assistant.tools", "Off"}, {"assistant.tools.files", "no"}}, all,
         "It can use: audit log, terminal output, saved items, files, suggestions. It never runs commands or changes files."},
        {"master off", {{"assistant.tools", "off"}}, {}, "Tools are off: the assistant only sees what you paste or share."},
        {"every group off", groupsOff, {}, "Every tool group is switched off in Settings."},
        {"saved items and suggestions", onlyListsAndPropose,
         {"list_clients", "list_snippets", "list_accounts", "search_history", "propose_command", "save_snippet"},
         "It can use: saved items, suggestions. It never runs commands or changes files."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Toolbox t;
        for (const auto& [key, value] : c.settings)
            t.ws().setSetting(key, value);
        EXPECT_EQ(names(t.box->tools()), c.tools);
        EXPECT_EQ(AssistantToolbox::note(t.ws()), c.note);
    }
    // The schema a model reads is the parameter table's.
    Toolbox t;
    const auto tools = t.box->tools();
    EXPECT_EQ(ai::JSON(tools[8]->parameters()).text(),
              R"({"type":"object","properties":{"client":{"type":"string","description":"A saved client's id or exact name."},)"
              R"("path":{"type":"string","description":"The file's full path."}},"required":["client","path"]})");
    EXPECT_EQ(tools[9]->label(), "Offered a command");
    EXPECT_FALSE(tools[9]->readOnly());
}

TEST(AssistantToolbox, SwitchesAreReadAgainAtEveryCall)
{
    Toolbox t;
    const auto tools = t.box->tools();
    t.ws().setSetting("assistant.tools.files", "off");
    EXPECT_EQ(ai::AiTools::call(tools, "list_files", ai::JSONObject{{"client", "x"}}, {}),
              "Error: The person has switched off the assistant's \"Files\" tools in Ostrel's Settings.");
    EXPECT_EQ(t.lastAudit(), R"({"tool":"list_files","group":"files","result":"denied"})");
    t.ws().setSetting("assistant.tools", "off");
    EXPECT_EQ(t.call("list_clients"), "refused: The person has switched off the assistant's tools in Ostrel's Settings.");
    EXPECT_EQ(t.lastAudit(), R"({"tool":"list_clients","group":"lists","result":"denied"})");
}

TEST(AssistantToolbox, PermissionsLastForTheToolboxOnly)
{
    Toolbox t;
    t.ws().audit("session", "session.connect", "web", std::nullopt);
    EXPECT_EQ(t.box->snapshot().find("Audit log"), std::string::npos);
    t.host->answers = {false};
    EXPECT_EQ(t.call("search_audit"), "refused: The person did not allow this.");
    EXPECT_EQ(t.lastAudit(), R"({"tool":"search_audit","group":"audit","result":"denied"})");
    ASSERT_EQ(t.host->questions.size(), 2u);
    EXPECT_EQ(t.host->questions[0], "Let the assistant read your audit log? | Allow");
    EXPECT_TRUE(t.host->questions[1].starts_with("Ostrel's assistant is asking.\n\nIt asked to search the audit log"));
    EXPECT_TRUE(t.host->questions[1].ends_with("\n\nAllowed until you sign out or quit Ostrel. Every use is written to the audit log."));
    t.host->answers = {true};
    EXPECT_NE(t.call("search_audit", R"({"event":"session"})").find("entries match; showing the newest"), std::string::npos);
    EXPECT_TRUE(t.lastAudit().starts_with(R"({"tool":"search_audit","group":"audit","summary":"Searched the audit log: )"));
    EXPECT_TRUE(t.lastAudit().ends_with(R"(,"filters":["event"]})")) << t.lastAudit();
    // One confirmation covers both audit tools and opens the snapshot's audit line.
    EXPECT_TRUE(t.call("summarise_activity").find(" entries match.\n") != std::string::npos);
    EXPECT_EQ(t.host->questions.size(), 4u);
    EXPECT_NE(t.box->snapshot().find("Audit log, last 7 days: "), std::string::npos);
    // A new sign-in's toolbox asks again.
    auto again = std::make_shared<AssistantToolbox>(t.host);
    t.host->answers = {false};
    const auto& specs = AssistantToolbox::specs();
    EXPECT_THROW(again->run(specs[1], {}, {}), core::ControlError);
    EXPECT_EQ(t.host->questions.size(), 6u);
}

TEST(AssistantToolbox, ListsAndHistory)
{
    Toolbox t;
    std::string reported;
    t.box->used = [&](const std::string& summary) { reported = summary; };
    for (const auto& client : t.ws().clients())
        t.ws().deleteClient(client);
    EXPECT_EQ(t.call("list_clients"), "No clients are saved in Ostrel.");
    EXPECT_EQ(reported, "Listed 0 clients");
    t.client("web");
    EXPECT_NE(t.call("list_clients").find("\"name\":\"web\""), std::string::npos);
    EXPECT_EQ(reported, "Listed 1 client");
    EXPECT_EQ(t.lastAudit(), R"({"tool":"list_clients","group":"lists","summary":"Listed 1 client","count":1})");
    // The snapshot lists saved clients and snippets, and never history or screens.
    EXPECT_TRUE(t.box->snapshot().starts_with("Saved clients: web (ssh)\nSaved snippets: "));

    for (int i = 0; i < 250; ++i)
        t.ws().addHistory(std::nullopt, "echo " + std::to_string(i), 0);
    t.host->answers = {true};
    const std::string fifty = t.call("search_history", R"({"limit":0})");
    EXPECT_EQ(std::count(fifty.begin(), fifty.end(), '\n'), 49);
    EXPECT_EQ(reported, "Searched command history: 50 commands");
    const std::string many = t.call("search_history", R"({"limit":"1000"})");
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 199);
    EXPECT_EQ(t.host->questions.size(), 2u);        // asked once
}

TEST(AssistantToolbox, ReadScreen)
{
    Toolbox t;
    const data::ClientRow web = t.client("web");
    const data::ClientRow closed = t.client("closed", false);
    auto& tab = *t.host->tab;
    struct Case { const char* name; std::function<void()> setUp; std::string args; std::string result; std::vector<int64_t> asked; };
    const std::string upper = platform::Text::uppercased(web.id.description());
    const Case cases[] = {
        {"a shell tab", [&] { tab.row.reset(); }, "{}",
         "refused: zsh doesn't let AI see its output: it is a shell tab with no saved client.", {}},
        {"a client that keeps AI out", [&] { tab.row = closed; }, "{}",
         "refused: closed doesn't let AI see its output. The person can allow it in the client's settings.", {}},
        {"not connected", [&] { tab.row = web; tab.connected = false; }, "{}", "refused: web is not connected.", {}},
        {"another client named", [&] { tab.connected = true; }, R"({"client":"db"})",
         "refused: The active tab is web, not db. The person can switch tabs.", {}},
        {"the name in other letters", [] {}, R"({"client":"WEB","lines":"0"})", "$ ls\na.txt", {60}},
        {"the id in upper case", [] {}, R"({"client":")" + upper + R"(","lines":"500"})", "$ ls\na.txt", {200}},
        {"lines read as a number", [] {}, R"({"lines":" 7 "})", "$ ls\na.txt", {7}},
        {"a fraction is cut", [] {}, R"({"lines":2.7})", "$ ls\na.txt", {2}},
        // A member of the wrong type is refused by name, as an AI tool's calls are, and the
        // screen is not read.
        {"not a number", [] {}, R"({"lines":"abc"})", "refused: lines must be a whole number.", {}},
        {"an object for a number", [] {}, R"({"lines":{"x":1}})", "refused: lines must be a whole number.", {}},
        {"a list for a number", [] {}, R"({"lines":[5]})", "refused: lines must be a whole number.", {}},
        {"a number for a name", [] {}, R"({"client":5})", "refused: client must be text.", {}},
        {"infinity", [] {}, R"({"lines":1e400})", "refused: lines must be a finite number.", {}},
        {"null is left out", [] {}, R"({"lines":null})", "$ ls\na.txt", {60}},
        {"the saved password is blanked", [&] { tab.screen = "sudo: hunter2-saved-password"; }, "{}", "sudo: [removed]", {60}},
        {"an empty screen", [&] { tab.screen = ""; }, "{}", "(the screen is empty)", {60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tab.asked.clear();
        c.setUp();
        EXPECT_EQ(t.call("read_screen", c.args), c.result);
        EXPECT_EQ(tab.asked, c.asked);
    }
    EXPECT_EQ(t.lastAudit(),
              R"({"tool":"read_screen","group":"screen","summary":"Read the screen of web: 0 lines","client":"web","protocol":"ssh","lines":0})");
    t.host->tab.reset();
    EXPECT_EQ(t.call("read_screen"), "refused: No terminal tab is active.");

    // A managed organisation.
    t.host->tab = std::make_shared<Tab>();
    t.host->tab->row = web;
    auto team = std::make_shared<FakeTeam>();
    t.box->team = [team] { return std::static_pointer_cast<core::AssistantTeam>(team); };
    team->screen = false;
    EXPECT_EQ(t.call("read_screen"), "refused: Your organisation doesn't allow terminal output to be sent to AI tools.");
    EXPECT_TRUE(t.host->tab->asked.empty());
    team->screen = true;
    team->logs = false;
    EXPECT_EQ(t.call("read_screen"), "refused: Your organisation requires terminal output sent to AI to be logged, and that "
                                     "couldn't be done right now, so nothing was sent.");
    EXPECT_EQ(team->logged, (std::vector<int64_t>{10}));
    team->logs = true;
    EXPECT_EQ(t.call("read_screen"), "$ ls\na.txt");
}

TEST(AssistantToolbox, ProposeCommandOnlyOffersIt)
{
    Toolbox t;
    const data::ClientRow web = t.client("web");
    auto& tab = *t.host->tab;
    tab.row = web;
    std::vector<std::string> offered;
    t.box->proposed = [&](const std::string& command, const std::shared_ptr<core::AssistantTab>& to, const std::string& label) {
        EXPECT_EQ(to.get(), &tab);
        offered.push_back(label + ": " + command);
    };
    struct Case { const char* name; std::string command; std::string result; };
    const std::string shown =
        "Shown to the person with \"Put on prompt\" for web. Nothing was typed or run: the person decides whether to put "
        "it on the prompt.";
    const Case cases[] = {
        {"a trailing line end is trimmed", "ls -la\n", shown},
        {"a tab inside is fine", "printf 'a\tb'", shown},
        {"two lines", "cd /\nls", "refused: Give the command as one line (join steps with && or ;)."},
        {"an escape", "echo \x1b[31m", "refused: The command can't contain control or invisible characters."},
        {"a C1 control", "echo \xC2\x9B", "refused: The command can't contain control or invisible characters."},
        {"a right-to-left override", "ls \xE2\x80\xAE" "txt.exe", "refused: The command can't contain control or invisible characters."},
        {"a zero-width space", "rm\xE2\x80\x8B -rf x", "refused: The command can't contain control or invisible characters."},
        {"a Hangul filler", "rm -rf /tmp/a\u3164b", "refused: The command can't contain control or invisible characters."},
        {"a grapheme joiner", "ls /ro\u034Fot", "refused: The command can't contain control or invisible characters."},
        {"tag characters", "ls x\U000E0041\U000E0042", "refused: The command can't contain control or invisible characters."},
        {"empty", "  ", "refused: The command is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.call("propose_command", ai::JSON{{"command", c.command}}.text()), c.result);
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"web: ls -la", "web: printf 'a\tb'"}));
    const std::string seventy(70, 'x');
    t.call("propose_command", ai::JSON{{"command", seventy}}.text());
    EXPECT_EQ(t.lastAudit(), R"({"tool":"propose_command","group":"propose","summary":"Offered a command: )" +
                                 std::string(60, 'x') + "\\u2026" + R"(","client":"web","protocol":"ssh","command":")" + seventy +
                                 R"("})");

    // Only for a tab at an empty shell prompt: anywhere else the person's click would type into
    // a program or onto their own line.
    offered.clear();
    struct State { core::PromptState state; std::string result; };
    const State states[] = {
        {core::PromptState::NotConnected, "refused: web is not connected."},
        {core::PromptState::FullScreen, "refused: web shows a full-screen program, so nothing can be put on its prompt."},
        {core::PromptState::ProgramRunning, "refused: A program is running in web, so nothing can be put on its prompt."},
        {core::PromptState::LineNotEmpty, "refused: web has text on its command line, so nothing can be put on it."},
        {core::PromptState::Unknown, "refused: Ostrel can't tell whether web is at its shell prompt (its shell doesn't "
                                     "report its prompts), so nothing can be put on it."},
    };
    for (const auto& c : states) {
        tab.state = c.state;
        EXPECT_EQ(t.call("propose_command", R"({"command":"rm -rf ~/precious #"})"), c.result);
    }
    tab.state = core::PromptState::Ready;
    tab.connected = false;
    EXPECT_EQ(t.call("propose_command", R"({"command":"ls"})"), "refused: web is not connected.");
    tab.connected = true;
    EXPECT_TRUE(offered.empty());

    // A managed organisation decides, and may ask the person.
    auto team = std::make_shared<FakeTeam>();
    team->askOnCommand = true;
    t.box->team = [team] { return std::static_pointer_cast<core::AssistantTeam>(team); };
    t.host->answers = {false};
    EXPECT_EQ(t.call("propose_command", R"({"command":"uptime"})"), "refused: The person declined this.");
    EXPECT_EQ(t.lastAudit(), R"({"tool":"propose_command","group":"propose","result":"failed","error":"The person declined this."})");
    EXPECT_EQ(t.host->questions.at(0), "Allow this command? | Allow");
    t.host->answers = {true};
    EXPECT_EQ(t.call("propose_command", R"({"command":"uptime"})"), shown);
    ASSERT_EQ(team->commands.size(), 2u);
    EXPECT_EQ(team->commands[1].agent, "in_app_assistant");
    EXPECT_EQ(team->commands[1].source, "assistant");
    EXPECT_TRUE(team->commands[1].proposed);
    EXPECT_EQ(team->commands[1].provider, "OpenAI");
    EXPECT_EQ(offered, (std::vector<std::string>{"web: uptime"}));
    team->askOnCommand = false;
    team->commandRefusal = "Your organisation doesn't allow the assistant to suggest commands.";
    EXPECT_EQ(t.call("propose_command", R"({"command":"uptime"})"), "refused: " + *team->commandRefusal);
    EXPECT_EQ(offered.size(), 1u);

    // With no panel to show it in, nothing is offered.
    t.box->proposed = nullptr;
    team->commandRefusal.reset();
    EXPECT_EQ(t.call("propose_command", R"({"command":"uptime"})"),
              "refused: The assistant panel is closed, so there is nowhere to show the command.");
}

TEST(AssistantToolbox, SaveSnippetAsksEveryTime)
{
    Toolbox t;
    const size_t before = t.ws().snippets().size();
    t.host->answers = {false, true, true};
    EXPECT_EQ(t.call("save_snippet", R"({"name":"disk","body":"df -h"})"), "refused: The person did not allow this.");
    EXPECT_EQ(t.ws().snippets().size(), before);
    EXPECT_EQ(t.call("save_snippet", R"({"name":" disk ","body":"df -h","description":"  "})"), "Saved the snippet disk.");
    EXPECT_EQ(t.ws().snippets().back().description, "");
    EXPECT_EQ(t.call("save_snippet", R"({"name":"disk2","body":"du -sh"})"), "Saved the snippet disk2.");
    EXPECT_EQ(t.host->questions.size(), 6u);
    EXPECT_EQ(t.host->questions[2], "Save the snippet \"disk\"? | Save");
    EXPECT_EQ(t.host->questions[3], "Ostrel's assistant suggests keeping this command as a snippet.\n\ndf -h");
    EXPECT_EQ(t.call("save_snippet", R"({"name":"x","body":"  "})"), "refused: A snippet needs a name and a body.");
    EXPECT_EQ(t.lastAudit(), R"({"tool":"save_snippet","group":"propose","result":"failed","error":"A snippet needs a name and a body."})");
    EXPECT_EQ(t.call("save_snippet", R"({"name":"x"})"), "refused: body is missing: it must be text.");
}

// One answer that raises many questions: "Refuse the rest" declines that one and every later
// question of the same answer without asking; the next answer asks again.
TEST(AssistantToolbox, RefuseTheRestHoldsForOneAnswer)
{
    Toolbox t;
    const size_t before = t.ws().snippets().size();
    t.box->newAnswer();
    t.host->answers = {true};
    EXPECT_EQ(t.call("save_snippet", R"({"name":"a","body":"df -h"})"), "Saved the snippet a.");
    t.host->refuseRestNext = true;
    const std::string refused = "refused: " + std::string(AssistantToolbox::refusedRest);
    EXPECT_EQ(t.call("save_snippet", R"({"name":"b","body":"du -sh"})"), refused);
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(t.call("save_snippet", R"({"name":"c","body":"ls"})"), refused);
    EXPECT_EQ(t.call("search_audit"), refused);
    EXPECT_EQ(t.call("search_history"), refused);
    EXPECT_EQ(t.host->questions.size(), 4u);    // two questions, title and message each
    EXPECT_EQ(t.ws().snippets().size(), before + 1);
    EXPECT_EQ(t.lastAudit(), R"({"tool":"search_history","group":"lists","result":"denied"})");

    t.box->newAnswer();
    t.host->answers = {true};
    EXPECT_EQ(t.call("save_snippet", R"({"name":"d","body":"ls"})"), "Saved the snippet d.");
    EXPECT_EQ(t.host->questions.size(), 6u);
}

// The audit tools read their arguments before the person is asked to let the log be read.
TEST(AssistantToolbox, AuditArgumentsAreCheckedBeforeTheQuestion)
{
    Toolbox t;
    EXPECT_EQ(t.call("search_audit", R"({"source":"robot"})"), "refused: source must be one of: person, ai_tool, ai, assistant.");
    EXPECT_EQ(t.call("summarise_activity", R"({"within":"ever"})"),
              "refused: within must be last_15m, last_hour, last_24h, last_7d or last_30d.");
    EXPECT_EQ(t.call("search_audit", R"({"limit":"7"})"), "refused: limit must be a whole number from 1 to 200.");
    EXPECT_TRUE(t.host->questions.empty());
    EXPECT_EQ(t.call("search_audit", R"({"source":"person"})"), "refused: The person did not allow this.");
    EXPECT_EQ(t.host->questions.size(), 2u);
}

// Every tool of the toolbox meets its schema's types before it does anything: a wrong type, or
// a required member missing, is refused by name and audited as failed, and no question is asked.
TEST(AssistantToolbox, WrongTypesAreRefusedByNameInEveryTool)
{
    Toolbox t;
    struct Case { const char* tool; const char* args; const char* refusal; };
    const Case cases[] = {
        {"list_clients", R"({"query":["web"]})", "query must be text."},
        {"search_history", R"({"limit":{"n":5}})", "limit must be a whole number."},
        {"search_history", R"({"limit":true})", "limit must be a whole number."},
        {"search_audit", R"({"client":7})", "client must be text."},
        {"search_audit", R"({"ai_only":"true"})", "ai_only must be true or false."},
        {"list_files", R"({})", "client is missing: it must be text."},
        {"list_files", R"({"client":"web","path":{"p":"/"}})", "path must be text."},
        {"read_file", R"({"client":"web"})", "path is missing: it must be text."},
        {"propose_command", R"({"command":["rm"]})", "command must be text."},
        {"save_snippet", R"({"name":"n","body":1})", "body must be text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        EXPECT_EQ(t.call(c.tool, c.args), std::string("refused: ") + c.refusal);
        const auto entry = ai::JSON::parse(t.lastAudit());
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["result"].str().value_or(""), "failed");
    }
    EXPECT_TRUE(t.host->questions.empty());
}

TEST(AssistantToolbox, FailuresAreAuditedCut)
{
    Toolbox t;
    const std::string name(500, 'n');
    EXPECT_EQ(t.call("list_files", ai::JSON{{"client", name}}.text()),
              "refused: No saved client has the id or name \"" + name + "\". Use list_clients.");
    const std::string entry = t.lastAudit();
    const auto detail = ai::JSON::parse(entry);
    ASSERT_TRUE(detail);
    EXPECT_EQ(platform::Text::graphemeCount(*(*detail)["error"].str()), 200u);
    // A call with no `used` set still writes its entry and returns its text.
    const size_t entries = t.toolEntries();
    t.call("list_snippets");
    EXPECT_EQ(t.toolEntries(), entries + 1);
}

TEST(AssistantToolbox, FileToolsOverSsh)
{
    Toolbox t;
    const data::ClientRow web = t.client("web");
    const data::ClientRow agent = t.client("agent-box", true, "openssh");
    const data::ClientRow hidden = t.client("hidden", false);
    testsupport::TempDir dir("ostrel-assistant-files");
    fs::permissions(dir.path(), fs::perms::all);
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    };
    write("exact.txt", std::string(12288, 'a'));
    write("over.txt", std::string(12289, 'b'));
    write("binary.bin", std::string("text\0more", 9));
    write("border.txt", std::string(12287, 'c') + "\xC3\xA9");      // é cut in half at the border
    write("empty.txt", "");
    write("secret-looking.txt", "token value sk-ant-api03-" + std::string(40, 'Z'));
    fs::create_directory(dir / ".ssh");
    fs::permissions(dir / ".ssh", fs::perms::all);
    write(".ssh/config", "Host *");
    fs::create_symlink(dir / ".ssh" / "config", dir / "innocent.txt");
    const auto read = [&](const std::string& name) {
        return t.call("read_file", ai::JSON{{"client", "web"}, {"path", (dir / name).string()}}.text());
    };

    EXPECT_EQ(read("exact.txt"), "refused: web is not open in a tab. The person has to connect to it first.");
    t.host->open = {web.id, agent.id, hidden.id};
    EXPECT_EQ(t.call("read_file", R"({"client":"agent-box","path":"/etc/hostname"})"),
              "refused: agent-box is not an SSH client Ostrel signs in to itself, so its files can't be read here.");
    EXPECT_EQ(t.call("list_files", R"({"client":"hidden"})"),
              "refused: hidden doesn't let AI see its session. The person can allow it in the client's settings.");
    EXPECT_EQ(t.call("read_file", R"({"client":"web","path":"   "})"), "refused: path is missing.");
    EXPECT_EQ(t.host->filesOpened, 0);

    EXPECT_EQ(read("exact.txt"), std::string(12288, 'a'));
    EXPECT_EQ(t.lastAudit(), R"({"tool":"read_file","group":"files","summary":"Read )" + (dir / "exact.txt").string() +
                                 R"( on web: 12 KB","client":"web","protocol":"ssh","path":")" + (dir / "exact.txt").string() +
                                 R"(","bytes":12288})");
    EXPECT_EQ(read("over.txt"), std::string(12288, 'b') + "\n\u2026 (cut: only the first 12 KB is shown)");
    EXPECT_EQ(read("binary.bin"), "refused: " + (dir / "binary.bin").string() + " is not a text file.");
    EXPECT_EQ(read("border.txt"), std::string(12287, 'c') + "\xEF\xBF\xBD\n\u2026 (cut: only the first 12 KB is shown)");
    EXPECT_EQ(read("empty.txt"), "(the file is empty)");
    EXPECT_TRUE(t.lastAudit().find(": 0 B\"") != std::string::npos) << t.lastAudit();
    EXPECT_EQ(read("secret-looking.txt"), "refused: " + (dir / "secret-looking.txt").string() +
                                              " is not read: its name says it holds a secret.");
    const int opened = t.host->filesOpened;
    EXPECT_EQ(read(".ssh/config"), "refused: " + (dir / ".ssh/config").string() +
                                       " is not read: it is inside a folder that holds credentials.");
    EXPECT_EQ(t.host->filesOpened, opened);        // refused before anything was opened
    EXPECT_EQ(read("innocent.txt"), "refused: " + (dir / "innocent.txt").string() +
                                        " is not read: it is inside a folder that holds credentials.");
    EXPECT_TRUE(read("missing.txt").starts_with("refused: "));

    const std::string listing = t.call("list_files", ai::JSON{{"client", web.id.description()}, {"path", dir.path().string()}}.text());
    EXPECT_TRUE(listing.starts_with(dir.path().string() + "\ndrwxrwxrwx")) << listing;
    EXPECT_NE(listing.find("  exact.txt"), std::string::npos);
    EXPECT_TRUE(t.lastAudit().find(R"("summary":"Listed )" + dir.path().string() + R"( on web: 8 items")") != std::string::npos)
        << t.lastAudit();
    // The home folder when no path is given.
    EXPECT_FALSE(t.call("list_files", R"({"client":"web"})").starts_with("refused"));
}

TEST(AssistantToolbox, TheSharedScreenLosesTheClientsSecrets)
{
    Toolbox t;
    const data::ClientRow web = t.client("web");
    EXPECT_EQ(core::AssistantSupport::screen(t.ws(), true, web, [] { return std::string("typed hunter2-saved-password by mistake"); }),
              "typed [removed] by mistake");
    EXPECT_EQ(core::AssistantSupport::screen(t.ws(), false, web, [] { return std::string("x"); }), std::nullopt);
}
