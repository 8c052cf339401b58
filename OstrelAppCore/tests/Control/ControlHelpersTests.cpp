#include "OstrelAppCore/Control/ControlAudit.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlText.h"
#include "OstrelAppCore/Control/ControlTools.h"

#include "WorkspaceFixture.h"

#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

#include <map>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;

namespace {

std::string refusal(const std::function<void()>& work)
{
    try {
        work();
    } catch (const ControlError& error) {
        return error.message();
    }
    return "(accepted)";
}

data::ClientRow saved(Workspace& ws, std::string name, std::optional<std::string> host, std::optional<data::Guid> folder = {})
{
    ClientDraft draft;
    draft.name = std::move(name);
    draft.protocolName = "ssh";
    draft.host = std::move(host);
    draft.username = "deploy";
    draft.folderId = folder;
    return ws.saveClient(draft);
}

ai::JSONObject args(std::string_view json)
{
    return *ai::JSON::parse(json)->objectValue();
}

} // namespace

TEST(ControlHelpers, SchemaCommandAndHead)
{
    EXPECT_EQ(ai::JSON(ControlTools::schema({{"session", "string", "The session id open_session returned.", true},
                                            {"lines", "integer", "How many lines, up to 400. Default 60.", false}}))
                  .text(),
              R"({"type":"object","properties":{"session":{"type":"string","description":"The session id open_session returned."},)"
              R"("lines":{"type":"integer","description":"How many lines, up to 400. Default 60."}},"required":["session"]})");
    EXPECT_EQ(ai::JSON(ControlTools::schema({})).text(), R"({"type":"object","properties":{},"required":[]})");
    struct Case { std::string command; std::string result; };
    const Case cases[] = {
        {"  ls -l  ", "(accepted)"},
        {"make && make install", "(accepted)"},
        {"ls &&", "(accepted)"},
        {" \n ", "The command is empty."},
        {"ls\npwd", "Give the command as one line (join steps with && or ;)."},
        {"sleep 5 &", "A command can't end with &. Start background work as  (nohup \u2026 >/dev/null 2>&1 &)  instead."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { ControlCommand::check(c.command); }), c.result) << c.command;
    EXPECT_EQ(ControlText::head("abcdef", 4), "abcd\n\u2026 (cut: 2 more characters)");
    EXPECT_EQ(ControlText::head("abcd", 4), "abcd");
}

// Every tool's arguments meet its schema, the audit search's too (whose own reading takes a
// limit in digits), and a number JSON can write but nothing can use is refused wherever it is.
TEST(ControlTools, EveryToolsArgumentsAreChecked)
{
    struct Case {
        const char* tool;
        const char* json;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"search_audit", R"({"client":7})", "client must be text."},
        {"search_audit", R"({"ai_only":"yes"})", "ai_only must be true or false."},
        {"search_audit", R"({"limit":"ten"})", "limit must be a whole number."},
        {"search_audit", R"({"limit":[3]})", "limit must be a whole number."},
        {"search_audit", R"({"limit":1e400})", "limit must be a finite number."},
        {"search_audit", R"({"limit":" +25 ","text":"deploy","outside_times":false})", std::nullopt},
        {"search_audit", R"({"limit":2.5})", std::nullopt},
        {"read_screen", R"({"session":"s1","lines":1e400})", "lines must be a finite number."},
        {"read_screen", R"({"session":"s1","extra":-1e400})", "extra must be a finite number."},
        {"list_clients", R"({"query":1e400})", "query must be a finite number."},
        {"run_command", R"({"session":"s1","command":"ls","timeout_seconds":60})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.json);
        const ControlTools::Spec* spec = ControlTools::find(c.tool);
        ASSERT_TRUE(spec);
        EXPECT_EQ(ControlTools::invalid(*spec, args(c.json)), c.refusal);
    }
}

// run_command's description sends an AI tool to list_clients for elevation: each SSH client
// shows its sudo setting, other kinds none.
TEST(ControlListing, ClientsShowTheirElevation)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    saved(ws, "plain", "10.0.0.1");
    ClientDraft on;
    on.name = "root-ok";
    on.protocolName = "ssh";
    on.host = "10.0.0.2";
    on.options.elevation = "on";
    ws.saveClient(on);
    ClientDraft serial;
    serial.name = "console";
    serial.protocolName = "serial";
    ws.saveClient(serial);
    const auto listed = ai::JSON::parse(ControlListing::clients(ws, std::nullopt));
    ASSERT_TRUE(listed && listed->isArray());
    std::map<std::string, std::optional<std::string>> elevation;
    for (const auto& row : listed->items()) {
        const auto* object = row.objectValue();
        ASSERT_TRUE(object);
        const std::string* name = (*object)["name"].stringPointer();
        const std::string* shown = (*object)["elevation"].stringPointer();
        elevation[name ? *name : "?"] = shown ? std::optional(*shown) : std::nullopt;
    }
    EXPECT_EQ(elevation, (std::map<std::string, std::optional<std::string>>{
                             {"console", std::nullopt}, {"plain", "off"}, {"root-ok", "on"}}));
}

// Any client's saved secret typed into a snippet is masked in the listing an AI tool reads, one
// that holds a line break too; the snippets after it keep their own fields, nothing shifted.
TEST(ControlListing, SnippetsLoseEverySavedSecretAndKeepTheirFields)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const std::string twoLines = "first-half-77\nsecond-half-88";
    const std::string plain = "plain-password-42";
    for (const auto& [name, password] : {std::pair{"db", twoLines}, std::pair{"web", plain}}) {
        ClientDraft draft;
        draft.name = name;
        draft.protocolName = "ssh";
        draft.host = "10.0.0.9";
        draft.newSecret = ClientSecret{password, std::nullopt, std::nullopt, std::nullopt};
        ws.saveClient(draft);
    }
    ws.saveSnippet(std::nullopt, "a-login", "sshpass -p '" + twoLines + "' ssh db", "logs in");
    ws.saveSnippet(std::nullopt, "b-later", "ls -la\n/srv", "uses " + plain);
    ws.saveSnippet(std::nullopt, "c-last", "uptime", "nothing secret");
    const auto listed = ai::JSON::parse(ControlListing::snippets(ws));
    ASSERT_TRUE(listed && listed->isArray());
    std::map<std::string, std::pair<std::string, std::string>> fields;
    for (const auto& row : listed->items()) {
        const auto* object = row.objectValue();
        ASSERT_TRUE(object);
        const auto text = [&](const char* key) {
            const std::string* value = (*object)[key].stringPointer();
            return value ? *value : std::string("(none)");
        };
        fields[text("name")] = {text("body"), text("description")};
    }
    ASSERT_EQ(fields.size(), 3u) << listed->text();
    ASSERT_TRUE(fields.count("a-login") && fields.count("b-later") && fields.count("c-last")) << listed->text();
    for (const auto& [name, both] : fields)
        for (const std::string& part : {both.first, both.second})
            for (const char* secret : {"first-half-77", "second-half-88", "plain-password-42"})
                EXPECT_EQ(part.find(secret), std::string::npos) << name << ": " << part;
    EXPECT_TRUE(fields["a-login"].first.starts_with("sshpass -p '")) << fields["a-login"].first;
    EXPECT_TRUE(fields["a-login"].first.ends_with("' ssh db")) << fields["a-login"].first;
    EXPECT_EQ(fields["a-login"].second, "logs in");
    EXPECT_EQ(fields["b-later"].first, "ls -la\n/srv");
    EXPECT_TRUE(fields["b-later"].second.starts_with("uses ")) << fields["b-later"].second;
    EXPECT_EQ(fields["c-last"], std::pair(std::string("uptime"), std::string("nothing secret")));
}

TEST(ControlAudit, ArgumentsAndSearch)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const data::ClientRow web = saved(ws, "web", "h");
    struct Bad { std::string json; std::string message; };
    const Bad bad[] = {
        {R"({"within":"fortnight"})", "within must be last_15m, last_hour, last_24h, last_7d or last_30d."},
        {R"({"result":"denied_or_failed"})", "result must be one of: allowed, denied, failed, exit_nonzero, elevated."},
        {R"({"source":"robot"})", "source must be one of: person, ai_tool, ai, assistant."},
        {R"({"time_from":"25:00"})", "time_from must be a time like 22:30."},
        {R"({"date_to":"2026-02-30"})", "date_to must be a date like 2026-11-16."},
        {R"({"text":"(","text_mode":"regex"})", "The search is not a valid regular expression: a parenthesis is not closed (at the end)."},
        {R"({"date_from":"2026-11-16","date_to":"2026-11-15"})", "The first date is after the last date."},
        {R"({"within":"x","source":"robot"})", "within must be last_15m, last_hour, last_24h, last_7d or last_30d."},
    };
    for (const auto& b : bad)
        EXPECT_EQ(refusal([&] { ControlAudit::parse(ws, args(b.json)); }), b.message) << b.json;
    const AuditQuery query = ControlAudit::parse(ws, args(R"({"source":" AI-Tool ","text_mode":"Phrase","within":"last 7d","client":")" +
                                                           platform::Text::uppercased(web.id.description()) + R"("})"));
    EXPECT_EQ(query.source, AuditSource::AiTool);
    EXPECT_EQ(query.textMode, AuditTextMode::Phrase);
    EXPECT_EQ(query.within, 604800.0);
    EXPECT_EQ(query.client, "web");
    EXPECT_EQ(ControlAudit::usedFilters(args(R"({"ai_only":"true","text":"   ","kind":"ai","denied_or_failed_only":true,"limit":3})")),
              (std::vector<std::string>{"kind", "denied_or_failed_only"}));

    const data::Timestamp now = data::Timestamp::now();
    EXPECT_EQ(ControlAudit::search(ws, args(R"({"event":"tunnel"})"), now, platform::TimeZone::utc()).text, "No entries match (" +
              std::to_string(ws.auditEntries().size()) + " in the log).");
    for (int i = 0; i < 60; ++i)
        ws.audit("ai", "mcp.run", "web", data::JSONValue::obj({{"command", data::JSONValue("ls " + std::to_string(i))}}));
    const auto total = std::to_string(ws.auditEntries().size());
    struct Limit { std::string json; size_t lines; };
    const Limit limits[] = {{R"({"event":"mcp"})", 50}, {R"({"event":"mcp","limit":null})", 50}, {R"({"event":"mcp","limit":7})", 7},
                            {R"({"event":"mcp","limit":7.0})", 7}, {R"({"event":"mcp","limit":200})", 60}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.json);
        const auto result = ControlAudit::search(ws, args(l.json), now, platform::TimeZone::utc());
        EXPECT_EQ(result.matched, 60);
        EXPECT_TRUE(result.text.starts_with("60 of " + total + " entries match; showing the newest " + std::to_string(l.lines) + ".\n"))
            << result.text.substr(0, 80);
        EXPECT_EQ(static_cast<size_t>(std::count(result.text.begin(), result.text.end(), '\n')), l.lines);
    }
    // A limit is a JSON whole number in its range, refused otherwise when the arguments are read
    // (before any question), never quietly read as the default or the cap.
    for (const char* given : {R"("7")", "2.5", "0", "5000", R"("-5")", "true", "-1"}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(refusal([&] { ControlAudit::parse(ws, args(std::string(R"({"event":"mcp","limit":)") + given + "}")); }),
                  "limit must be a whole number from 1 to 200.");
    }
}
