#include "OstrelAppCore/Audit/AuditFilter.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using data::AuditEntry;
using data::JSONValue;
using data::Timestamp;

namespace {

const platform::TimeZone Utc = platform::TimeZone::utc();

Timestamp at(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute)
{
    return Timestamp::fromCivil(year, month, day, hour, minute, 0, 0);
}

AuditEntry entry(int64_t seq, std::string event, std::optional<std::string> target = {}, std::optional<JSONValue> detail = {},
                 Timestamp when = at(2026, 11, 16, 9, 5), std::string kind = "session")
{
    AuditEntry e;
    e.seq = seq;
    e.at = when;
    e.kind = std::move(kind);
    e.event = std::move(event);
    e.target = std::move(target);
    e.detail = std::move(detail);
    e.device = "desk";
    return e;
}

std::vector<int64_t> seqs(const std::vector<AuditEntry>& entries)
{
    std::vector<int64_t> out;
    for (const auto& e : entries)
        out.push_back(e.seq);
    return out;
}

} // namespace

TEST(AuditClock, DaysTimesAndPeriods)
{
    EXPECT_EQ(AuditTime::parse("9:30"), (AuditTime{9, 30}));
    EXPECT_EQ(AuditTime::parse(" 09:30:59.123 "), (AuditTime{9, 30}));
    for (const char* bad : {"9:3", "009:30", "24:00", "09:60", "09:30:5", "09:30:60"})
        EXPECT_FALSE(AuditTime::parse(bad)) << bad;
    EXPECT_EQ(AuditDay::parse("2024-02-29"), (AuditDay{2024, 2, 29}));
    for (const char* bad : {"2023-02-29", "2026-13-01", "2026-00-10", "2026-01-00", "2026-1-01", "2026/01/01", "2026-01-01\n"})
        EXPECT_FALSE(AuditDay::parse(bad)) << bad;
    EXPECT_EQ(AuditDay({2000, 3, 1}).number(), 11017);
    EXPECT_EQ(AuditDay::fromNumber(-1), (AuditDay{1969, 12, 31}));
    // Rounded down, also before 1970.
    EXPECT_EQ(AuditClock::local(Timestamp(Timestamp::unixEpochTicks - 5'000'000, 0), Utc).text(true), "1969-12-31 23:59:59");
    const auto kolkata = platform::TimeZone::named("Asia/Kolkata");
    ASSERT_TRUE(kolkata);
    EXPECT_EQ(AuditClock::local(at(2026, 11, 16, 20, 0), *kolkata).text(true), "2026-11-17 01:30:00");
    for (const char* word : {" 1H ", "Last hour", "last_hour"})
        EXPECT_EQ(AuditPeriods::parse(std::string_view(word)), 3600.0) << word;
    EXPECT_EQ(AuditPeriods::parse(std::string_view("last 7d")), 604800.0);
    EXPECT_EQ(AuditPeriods::parse(std::string_view("week")), 604800.0);
    EXPECT_FALSE(AuditPeriods::parse(std::string_view("Last 7 days")));
    EXPECT_FALSE(AuditPeriods::parse(std::nullopt));
}

TEST(AuditFilter, DerivedFacts)
{
    const auto object = [](std::initializer_list<std::pair<std::string, std::optional<JSONValue>>> pairs) {
        return JSONValue::obj(pairs);
    };
    const AuditEntry files = entry(1, "mcp.files", "web1:/etc/hosts", object({{"did", JSONValue("read")}, {"protocol", JSONValue("SSH")}}));
    EXPECT_EQ(AuditFilter::sourceOf(files), AuditSource::AiTool);
    EXPECT_EQ(AuditFilter::toolOf(files), "read_file");
    EXPECT_EQ(AuditFilter::clientOf(files), "web1");
    EXPECT_EQ(AuditFilter::connectionOf(files), "ssh");
    const AuditEntry local = entry(2, "session.connect", "this computer", object({{"protocol", JSONValue("local")}, {"shell", JSONValue("ZSH")}}));
    EXPECT_EQ(AuditFilter::connectionOf(local), "local:zsh");
    EXPECT_TRUE(AuditFilter::clientMatches(local, "this mac"));
    const AuditEntry array = entry(3, "mcp.files", std::nullopt, JSONValue(JSONValue::Array{JSONValue("did")}));
    EXPECT_EQ(AuditFilter::toolOf(array), "files");
    EXPECT_EQ(AuditFilter::haystack(array), "mcp.files files   desk unknown");
    struct Case { const char* name; std::optional<JSONValue> detail; std::string event; AuditResults results; };
    const Case cases[] = {
        {"exit as a word is not replaced by exit_code", object({{"exit", JSONValue("oops")}, {"exit_code", JSONValue(3)}}), "mcp.run", {}},
        {"exit 2 as a number", object({{"exit", JSONValue(2)}}), "mcp.run", {false, false, true, false}},
        {"exit 2 with spaces", object({{"exit", JSONValue(" 2 ")}}), "mcp.run", {false, false, true, false}},
        {"denied and an error", object({{"result", JSONValue("denied")}, {"error", JSONValue("x")}}), "mcp.run", {true, true, false, false}},
        {"a failed event, elevated", object({{"elevated", JSONValue(true)}}), "session.fail", {false, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AuditFilter::resultsOf(entry(9, c.event, std::nullopt, c.detail)), c.results);
    }
}

TEST(AuditFilter, Matching)
{
    const Timestamp now = at(2026, 11, 16, 12, 0);
    const std::vector<AuditEntry> log = {
        entry(1, "session.connect", "web", JSONValue::obj({{"protocol", JSONValue("ssh")}}), at(2026, 11, 15, 22, 0)),
        entry(2, "mcp.run", "db", JSONValue::obj({{"command", JSONValue("rm -rf /tmp/x")}, {"exit", JSONValue(1)}}),
              at(2026, 11, 16, 6, 1), "ai"),
        entry(3, "assistant.tool", std::nullopt, JSONValue::obj({{"tool", JSONValue("read_screen")}, {"client", JSONValue("Web")}}),
              at(2026, 11, 16, 11, 0), "ai"),
        entry(4, "credential.use", "deploy@github", JSONValue::obj({{"via", JSONValue("ai tool")}}), at(2026, 11, 16, 11, 59), "credential"),
    };
    struct Case { const char* name; AuditQuery query; std::vector<int64_t> seqs; };
    AuditQuery q;
    const auto with = [](auto change) { AuditQuery query; change(query); return query; };
    const Case cases[] = {
        {"everything, newest first", q, {4, 3, 2, 1}},
        {"oldest first", with([](AuditQuery& x) { x.oldest = true; }), {1, 2, 3, 4}},
        {"AI only", with([](AuditQuery& x) { x.aiOnly = true; }), {4, 3, 2}},
        {"the assistant", with([](AuditQuery& x) { x.source = AuditSource::Assistant; }), {3}},
        {"event family", with([](AuditQuery& x) { x.event = "mcp.*"; }), {2}},
        {"kind in any case", with([](AuditQuery& x) { x.kind = " AI "; }), {3, 2}},
        {"tool", with([](AuditQuery& x) { x.tool = "open_session"; }), {4}},
        {"client in any case", with([](AuditQuery& x) { x.client = "web"; }), {3, 1}},
        {"account from the target", with([](AuditQuery& x) { x.account = "deploy"; }), {4}},
        {"exit code not zero", with([](AuditQuery& x) { x.result = AuditResultKind::ExitNonZero; }), {2}},
        {"allowed ignores exit codes", with([](AuditQuery& x) { x.result = AuditResultKind::Allowed; }), {4, 3, 2, 1}},
        {"within an hour, the border kept", with([](AuditQuery& x) { x.within = 3600; }), {4, 3}},
        {"over midnight", with([](AuditQuery& x) { x.timeFrom = AuditTime{22, 0}; x.timeTo = AuditTime{6, 0}; }), {1}},
        {"outside the window", with([](AuditQuery& x) { x.timeFrom = AuditTime{22, 0}; x.timeTo = AuditTime{6, 0}; x.outsideTimes = true; }), {4, 3, 2}},
        {"one day", with([](AuditQuery& x) { x.dateFrom = AuditDay{2026, 11, 15}; x.dateTo = AuditDay{2026, 11, 15}; }), {1}},
        {"words anywhere, any order", with([](AuditQuery& x) { x.text = "tmp  RM"; }), {2}},
        {"a phrase keeps its spacing", with([](AuditQuery& x) { x.text = "rm  -rf"; x.textMode = AuditTextMode::Phrase; }), {}},
        {"a regular expression on the event", with([](AuditQuery& x) { x.text = "^SESSION\\."; x.textMode = AuditTextMode::Regex; }), {1}},
        {"a bad regular expression matches nothing", with([](AuditQuery& x) { x.text = "("; x.textMode = AuditTextMode::Regex; }), {}},
        {"first day after the last", with([](AuditQuery& x) { x.dateFrom = AuditDay{2026, 11, 16}; x.dateTo = AuditDay{2026, 11, 15}; }), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seqs(AuditFilter(c.query, now, Utc).apply(log)), c.seqs);
    }
    EXPECT_EQ(AuditFilter(cases[18].query, now, Utc).error().value_or("").find("The search is not a valid regular expression: "), 0u);
    EXPECT_EQ(AuditFilter(cases[19].query, now, Utc).error(), "The first date is after the last date.");
}

TEST(AuditFilter, SummaryAndLines)
{
    std::vector<AuditEntry> entries = {
        entry(1, "session.connect", "web", JSONValue::obj({{"protocol", JSONValue("ssh")}}), at(2024, 5, 1, 9, 0)),
        entry(2, "session.connect", "web", JSONValue::obj({{"protocol", JSONValue("ssh")}}), at(2024, 5, 1, 10, 0)),
        entry(3, "mcp.run", "db", JSONValue::obj({{"result", JSONValue("failed")}}), at(2024, 5, 1, 11, 30)),
    };
    EXPECT_EQ(AuditFilter::summaryText(AuditFilter::summarise(entries, Utc), Utc),
              "3 entries from 2024-05-01 09:00 to 2024-05-01 11:30. By the person 2, by AI tools 1, by the assistant 0. "
              "Denied 0, failed 1.\nPer client: web 2, db 1.\nPer tool: run_command 1.\nPer day: 2024-05-01 3.\n"
              "Per event: session.connect 2, mcp.run 1.");
    EXPECT_EQ(AuditFilter::summaryText(AuditSummary{}, Utc), "No entries.");
    EXPECT_EQ(AuditFilter::line(entries[2], Utc), "#3 2024-05-01 11:30:00 [AI tool] mcp.run (run_command) db via unknown | result: failed @desk");
    const AuditEntry wordy = entry(4, "client.edit", std::nullopt, JSONValue::obj({{"note", JSONValue(std::string(300, 'n'))}}));
    const std::string line = AuditFilter::line(wordy, Utc);
    EXPECT_TRUE(line.ends_with(std::string(234, 'n') + "\u2026 @desk")) << line;
}
