// The filter, grouping, summaries and exports over a fixture log that holds an entry of every
// event the system writes, with their real detail members, and some odd details (an array,
// nulls, numbers written as text, members in another letter case).

#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelSourceDir.h"
#include "OstrelAppCore/Audit/AuditText.h"
#include "OstrelAppCore/Workspace/AuditDetail.h"
#include "OstrelPlatform/Files.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

using namespace ostrel;
using namespace ostrel::core;
using data::AuditEntry;
using data::JSONValue;
using data::Timestamp;

namespace {

const std::string Here = std::string(OSTREL_SOURCE_DIR) + "/OstrelAppCore/tests/Audit/";

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::vector<AuditEntry>& fixture()
{
    static const std::vector<AuditEntry> log = [] {
        std::vector<AuditEntry> out;
        const JSONValue rows = JSONValue::parse(fileText(Here + "audit-fixture.json"));
        for (const auto& row : *rows.arrayValue())
            out.push_back(AuditEntry::fromJson(row));
        return out;
    }();
    return log;
}

const AuditEntry& seq(int64_t n)
{
    return fixture().at(static_cast<size_t>(n - 1));
}

platform::TimeZone zone(const char* id)
{
    return *platform::TimeZone::named(id);
}

const platform::TimeZone Utc = platform::TimeZone::utc();
const Timestamp Now = Timestamp::fromCivil(2026, 11, 16, 12, 0, 0, 0);

std::vector<int64_t> seqs(const std::vector<AuditEntry>& entries)
{
    std::vector<int64_t> out;
    for (const auto& e : entries)
        out.push_back(e.seq);
    return out;
}

AuditEntry made(int64_t n, std::string event, std::optional<std::string> target, std::optional<JSONValue> detail,
                Timestamp at = Now)
{
    AuditEntry e;
    e.seq = n;
    e.at = at;
    e.kind = "ai";
    e.event = std::move(event);
    e.target = std::move(target);
    e.detail = std::move(detail);
    return e;
}

} // namespace

TEST(AuditFilter, DerivationsOfEveryEvent)
{
    ASSERT_EQ(fixture().size(), 28u);
    using S = AuditSource;
    struct Want {
        int64_t seq;
        AuditSource source;
        std::optional<std::string> tool, client;
        std::string connection;
        AuditResults results;
    };
    const AuditResults none{}, denied{true, false, false, false}, failed{false, true, false, false},
        exit{false, false, true, false};
    const Want wants[] = {
        {1, S::Person, {}, "web1", "ssh", none},
        {2, S::Person, {}, "This computer", "local:zsh", none},
        {3, S::Person, {}, "db", "telnet", failed},
        {4, S::Person, {}, "This computer \u2192 web1", "unknown", none},
        {5, S::Person, {}, "web1", "unknown", none},
        {6, S::Person, {}, "web1 \u2192 db", "unknown", none},
        {7, S::AiTool, "run_command", "web1", "ssh", exit},
        {8, S::AiTool, "write_file", "db", "ssh", none},
        {9, S::AiTool, {}, {}, "", denied},
        {10, S::AiTool, {}, {}, "", none},
        {11, S::AiTool, "open_tunnel", "web1", "ssh", none},
        {12, S::AiTool, "open_session", "This computer", "local:bash", none},
        {13, S::AiTool, "send_input", "serial0", "serial", none},
        {14, S::AiTool, "save_snippet", {}, "", none},
        {15, S::Assistant, "run_command", "web1", "", none},
        {16, S::AiTool, "open_session", {}, "", none},
        {17, S::Person, {}, {}, "", none},
        {18, S::Person, {}, {}, "", none},
        {19, S::Person, {}, {}, "", none},
        {20, S::Person, {}, {}, "", none},
        {21, S::Person, {}, {}, "", none},
        {22, S::Person, {}, {}, "", none},                  // an array detail reads as none
        {23, S::AiTool, "read_file", "web2", "sftp", none},  // members in another letter case
        {24, S::Person, {}, "web2", "unknown", none},        // a null protocol, "Exit_Code" 0
        {25, S::AiTool, "run_command", "=web3", "ssh", {false, false, true, true}},
        {26, S::AiTool, "search_audit", {}, "", none},
        {27, S::AiTool, {}, {}, "", denied},
        {28, S::Person, {}, "db", "unknown", failed},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(seq(w.seq).event + " #" + std::to_string(w.seq));
        EXPECT_EQ(AuditFilter::sourceOf(seq(w.seq)), w.source);
        EXPECT_EQ(AuditFilter::toolOf(seq(w.seq)), w.tool);
        EXPECT_EQ(AuditFilter::clientOf(seq(w.seq)), w.client);
        EXPECT_EQ(AuditFilter::connectionOf(seq(w.seq)), w.connection);
        EXPECT_EQ(AuditFilter::resultsOf(seq(w.seq)), w.results);
    }
    EXPECT_EQ(AuditFilter::prop(seq(13), "shell"), std::nullopt);
    EXPECT_EQ(AuditFilter::prop(seq(4), "BYTES"), "2048");
    EXPECT_EQ(AuditFilter::prop(seq(17), "note"), "false");
    EXPECT_EQ(AuditFilter::prop(seq(22), "0"), std::nullopt);
    EXPECT_EQ(AuditFilter::haystack(seq(13)), "mcp.input send_input serial0 serial0 desk serial length: 5 protocol: serial shell: null");
    EXPECT_EQ(AuditFilter::haystack(seq(22)), "hostkey.trust   web1:22 desk ");
    EXPECT_EQ(AuditFilter::haystack(seq(19)), "phone.offline    desk ");
    EXPECT_EQ(AuditFilter::sourceName(AuditSource::Any), "any");
}

TEST(AuditFilter, NeedlesAndWindows)
{
    EXPECT_TRUE(AuditFilter::eventIs("MCP.run", "mcp.run"));
    EXPECT_TRUE(AuditFilter::eventIs("mcp.files", "mcp.**."));
    EXPECT_FALSE(AuditFilter::eventIs("mcpx.run", "mcp"));
    EXPECT_FALSE(AuditFilter::eventIs("mcp.run", "*."));
    EXPECT_TRUE(AuditFilter::eventIs("*.", "*."));
    EXPECT_TRUE(AuditFilter::connectionMatches("local:fish", "local"));
    EXPECT_FALSE(AuditFilter::connectionMatches("local:fish", "local:zsh"));
    EXPECT_FALSE(AuditFilter::connectionMatches("", ""));
    struct Window { int h, m; bool in; };
    const Window night[] = {{22, 0, true}, {23, 59, true}, {0, 0, true}, {6, 0, true}, {6, 1, false}, {21, 59, false}};
    for (const auto& w : night)
        EXPECT_EQ(AuditFilter::inTimeRange(AuditTime(w.h, w.m), AuditTime(22, 0), AuditTime(6, 0)), w.in) << w.h << ":" << w.m;
    EXPECT_TRUE(AuditFilter::inTimeRange(AuditTime(9, 0), std::nullopt, AuditTime(9, 0)));
    EXPECT_FALSE(AuditFilter::inTimeRange(AuditTime(9, 1), std::nullopt, AuditTime(9, 0)));
    EXPECT_TRUE(AuditFilter::inTimeRange(AuditTime(0, 0), std::nullopt, std::nullopt));
}

TEST(AuditFilter, MatchingTheFixture)
{
    const auto with = [](std::function<void(AuditQuery&)> change) {
        AuditQuery query;
        change(query);
        return query;
    };
    const auto regex = [&](const char* text) {
        return with([=](auto& q) { q.text = text; q.textMode = AuditTextMode::Regex; });
    };
    struct Case { const char* name; AuditQuery query; std::vector<int64_t> seqs; const char* zone = "UTC"; };
    const Case cases[] = {
        {"a family of events", with([](auto& q) { q.event = " Files "; }), {28, 6, 5, 4}},
        {"the phone's events", with([](auto& q) { q.event = "phone."; }), {20, 19, 18, 17}},
        {"stars and dots alone", with([](auto& q) { q.event = "*."; }), {}},
        {"kind in another case, not a longer one", with([](auto& q) { q.kind = "PHONE"; }), {20, 19, 18, 17}},
        {"kind is exact", with([](auto& q) { q.kind = "sess"; }), {}},
        {"tool", with([](auto& q) { q.tool = "READ_FILE"; }), {23}},
        {"words for this computer", with([](auto& q) { q.client = "This Mac"; }), {12, 2}},
        {"a client contained", with([](auto& q) { q.client = "this computer"; }), {12, 4, 2}},
        {"a client by name", with([](auto& q) { q.client = "web1"; }), {15, 11, 7, 6, 5, 4, 1}},
        {"any local shell", with([](auto& q) { q.connection = "local"; }), {12, 2}},
        {"one shell", with([](auto& q) { q.connection = "LOCAL:ZSH"; }), {2}},
        {"not recorded", with([](auto& q) { q.connection = "unknown"; }), {28, 24, 6, 5, 4}},
        {"account", with([](auto& q) { q.account = "Deploy"; }), {16}},
        {"device contained", with([](auto& q) { q.device = "KIOSK"; }), {27}},
        {"denied", with([](auto& q) { q.result = AuditResultKind::Denied; }), {27, 9}},
        {"failed", with([](auto& q) { q.result = AuditResultKind::Failed; }), {28, 3}},
        {"denied or failed", with([](auto& q) { q.deniedOrFailedOnly = true; }), {28, 27, 9, 3}},
        {"exit code not zero", with([](auto& q) { q.result = AuditResultKind::ExitNonZero; }), {25, 7}},
        {"elevated", with([](auto& q) { q.result = AuditResultKind::Elevated; }), {25}},
        {"allowed, exit codes and sudo included", with([](auto& q) { q.result = AuditResultKind::Allowed; q.seqFrom = 24; }),
         {26, 25, 24}},
        {"AI only", with([](auto& q) { q.aiOnly = true; }), {27, 26, 25, 23, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7}},
        {"the assistant", with([](auto& q) { q.source = AuditSource::Assistant; }), {15}},
        {"an actor drops entries without one",
         with([](auto& q) { q.actor = data::Guid::parse("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"); }), {24}},
        {"sequence bounds", with([](auto& q) { q.seqFrom = 2; q.seqTo = 3; q.oldest = true; }), {2, 3}},
        {"the last three hours, the border kept", with([](auto& q) { q.within = 10800; }), {28, 27, 26}},
        {"a day in UTC", with([](auto& q) { q.dateFrom = q.dateTo = AuditDay{2026, 11, 15}; }),
         {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
        {"the same day in Kolkata", with([](auto& q) { q.dateFrom = q.dateTo = AuditDay{2026, 11, 15}; }),
         {11, 10, 9, 8, 7, 6, 5, 4, 3, 2}, "Asia/Kolkata"},
        {"night in UTC", with([](auto& q) { q.timeFrom = AuditTime(22, 0); q.timeTo = AuditTime(6, 0); }),
         {23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 3, 2}},
        {"outside the night in UTC",
         with([](auto& q) { q.timeFrom = AuditTime(22, 0); q.timeTo = AuditTime(6, 0); q.outsideTimes = true; }),
         {28, 27, 26, 25, 24, 11, 10, 9, 8, 7, 6, 5, 4, 1}},
        {"night in New York", with([](auto& q) { q.timeFrom = AuditTime(22, 0); q.timeTo = AuditTime(6, 0); }),
         {28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 6, 5, 4, 3, 1}, "America/New_York"},
        {"up to one in the morning", with([](auto& q) { q.timeTo = AuditTime(1, 0); }), {15, 14, 13}},
        {"outside without a bound does nothing", with([](auto& q) { q.outsideTimes = true; q.seqTo = 1; }), {1}},
        {"words anywhere, in any order", with([](auto& q) { q.text = " SSH  etc "; }), {8}},
        {"words inside longer words", with([](auto& q) { q.text = "RF rm"; }), {7}},
        {"a phrase keeps its spacing", with([](auto& q) { q.text = "rm  -rf"; q.textMode = AuditTextMode::Phrase; }), {}},
        {"a phrase", with([](auto& q) { q.text = " RM -rf "; q.textMode = AuditTextMode::Phrase; }), {7}},
        {"null members read as null", with([](auto& q) { q.text = "null"; }), {24, 13}},
        {"an array detail adds no text", with([](auto& q) { q.text = "ssh-ed25519"; }), {}},
        {"non-ASCII words", with([](auto& q) { q.text = "\u2192 DB"; }), {6}},
        {"spaces only", with([](auto& q) { q.text = " \t "; q.seqTo = 1; }), {1}},
        {"a regular expression at the start", regex("^mcp\\.files"), {23, 8}},
        {"ignoring case", regex("^PHONE\\."), {20, 19, 18, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AuditFilter filter(c.query, Now, zone(c.zone));
        EXPECT_EQ(seqs(filter.apply(fixture())), c.seqs);
        int64_t matching = 0;
        for (const auto& entry : fixture())
            matching += filter.matches(entry);
        EXPECT_EQ(matching, static_cast<int64_t>(c.seqs.size()));
    }
}

TEST(AuditFilter, ProblemsAndOddSpans)
{
    AuditQuery backwards;
    backwards.dateFrom = AuditDay{2026, 11, 16};
    backwards.dateTo = AuditDay{2026, 11, 15};
    const AuditView view = AuditFilter::apply(fixture(), backwards, Now, Utc);
    EXPECT_EQ(view, (AuditView{{}, 28, "The first date is after the last date."}));
    EXPECT_FALSE(AuditFilter(backwards, Now, Utc).matches(seq(1)));

    struct Span { double within; size_t kept; };
    const Span spans[] = {
        {std::numeric_limits<double>::infinity(), 28}, {std::numeric_limits<double>::quiet_NaN(), 28}, {1e300, 28},
        {-std::numeric_limits<double>::infinity(), 0}, {-1e300, 0}, {-1, 0},
    };
    for (const auto& s : spans) {
        AuditQuery query;
        query.within = s.within;
        EXPECT_EQ(AuditFilter(query, Now, Utc).apply(fixture()).size(), s.kept) << s.within;
        EXPECT_EQ(AuditFilter(query, Timestamp(Timestamp::maxTicks, 0), Utc).apply(fixture()).size(), s.kept) << s.within;
    }
    // One hour exactly is kept, a tick more is not.
    AuditQuery hour;
    hour.within = 3600;
    const std::vector<AuditEntry> border = {made(1, "mcp.run", "a", {}, Timestamp(Now.utcTicks() - 36'000'000'000, 0)),
                                            made(2, "mcp.run", "a", {}, Timestamp(Now.utcTicks() - 36'000'000'001, 0))};
    EXPECT_EQ(seqs(AuditFilter(hour, Now, Utc).apply(border)), std::vector<int64_t>{1});
}

TEST(AuditFilter, AnExpressionThatRunsTooLongStopsTheSearch)
{
    std::vector<AuditEntry> log = fixture();
    log.push_back(made(29, "mcp.run", "web1", JSONValue::obj({{"command", JSONValue(std::string(40, 'a') + "!")}})));
    AuditQuery query;
    query.text = "(a+)+$";
    query.textMode = AuditTextMode::Regex;
    const AuditFilter filter(query, Now, Utc);
    EXPECT_FALSE(filter.matches(log.back()));
    const AuditView view = filter.view(log);
    EXPECT_EQ(view, (AuditView{{}, 29, std::string(AuditFilter::tookTooLong)}));
    EXPECT_EQ(AuditFilter::apply(log, query, Now, Utc), view);
    EXPECT_TRUE(filter.apply(log).empty());

    // The whole search has its own limit, however quick each match is.
    query.text = "^mcp";
    const AuditFilter spent(query, Now, Utc, AuditBudget{std::chrono::milliseconds(200), std::chrono::milliseconds(0)});
    EXPECT_EQ(spent.view(fixture()).error, std::string(AuditFilter::tookTooLong));
    EXPECT_TRUE(spent.matches(seq(7)));
    EXPECT_EQ(AuditFilter(query, Now, Utc).view(fixture()).matches.size(), 12u);
}

TEST(AuditFilter, PickerListsGroupsAndCountsThroughTheCollator)
{
    const auto en = platform::Collator::caseInsensitive("en");
    EXPECT_EQ(AuditFilter::clients(fixture(), en),
              (std::vector<std::string>{"=web3", "db", "serial0", "This computer", "This computer \u2192 web1", "web1",
                                        "web1 \u2192 db", "web2"}));
    EXPECT_EQ(AuditFilter::tools(fixture(), en),
              (std::vector<std::string>{"open_session", "open_tunnel", "read_file", "run_command", "save_snippet",
                                        "search_audit", "send_input", "write_file"}));
    EXPECT_EQ(AuditFilter::devices(fixture(), en), (std::vector<std::string>{"\tkiosk", "desk", "laptop"}));
    EXPECT_EQ(AuditFilter::kinds(fixture(), en),
              (std::vector<std::string>{"ai", "credential", "files", "phone", "session", "vault"}));
    EXPECT_EQ(AuditFilter::events(fixture(), en).size(), 25u);

    // Distinct ignoring case, the form met first; the person's language orders the letters.
    const std::vector<AuditEntry> named = {
        made(1, "mcp.run", "zeta", {}), made(2, "mcp.run", "Web", {}), made(3, "mcp.run", "web", {}),
        made(4, "mcp.run", "\u00f6l", {}), made(5, "mcp.run", "db", {}), made(6, "mcp.run", "Web", {}),
        made(7, "mcp.run", "DB", {}),
    };
    EXPECT_EQ(AuditFilter::clients(named, platform::Collator::caseInsensitive("de")),
              (std::vector<std::string>{"db", "\u00f6l", "Web", "zeta"}));
    EXPECT_EQ(AuditFilter::clients(named, platform::Collator::caseInsensitive("sv")),
              (std::vector<std::string>{"db", "Web", "zeta", "\u00f6l"}));

    // Keys compare exactly; equal sizes follow the collator.
    const auto groups = AuditFilter::group(named, AuditGroupBy::Client, Utc, en);
    std::vector<std::pair<std::string, size_t>> shape;
    for (const auto& g : groups)
        shape.emplace_back(g.key, g.entries.size());
    EXPECT_EQ(shape, (std::vector<std::pair<std::string, size_t>>{{"Web", 2}, {"db", 1}, {"DB", 1}, {"\u00f6l", 1}, {"web", 1}, {"zeta", 1}}));
    EXPECT_EQ(seqs(groups[0].entries), (std::vector<int64_t>{2, 6}));

    EXPECT_EQ(AuditFilter::group({}, AuditGroupBy::None, Utc), (std::vector<AuditGroup>{AuditGroup{"", {}}}));
    EXPECT_TRUE(AuditFilter::group({}, AuditGroupBy::Day, Utc).empty());
    // Day groups keep the order the days first appear in: the newest first for a newest-first list.
    const auto newestFirst = AuditFilter(AuditQuery(), Now, Utc).apply(fixture());
    const auto days = AuditFilter::group(newestFirst, AuditGroupBy::Day, Utc);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].key, "2026-11-16");
    EXPECT_EQ(days[1].key, "2026-11-15");
    EXPECT_EQ(days[1].entries.size(), 10u);
    const auto tools = AuditFilter::group(fixture(), AuditGroupBy::Tool, Utc, en);
    EXPECT_EQ(tools[0].key, "(none)");
    EXPECT_EQ(tools[1].key, "run_command");
    const auto sources = AuditFilter::group(fixture(), AuditGroupBy::Source, Utc, en);
    EXPECT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].key, "person");
    EXPECT_EQ(sources[1].key, "AI tool");
    EXPECT_EQ(AuditFilter::group(fixture(), AuditGroupBy::Client, Utc, en)[0].key, "(not about a client)");
}

TEST(AuditFilter, SummaryOfTheFixture)
{
    const auto en = platform::Collator::caseInsensitive("en");
    const AuditSummary summary = AuditFilter::summarise(fixture(), zone("Asia/Kolkata"), en);
    EXPECT_EQ(summary.count, 28);
    EXPECT_EQ(summary.person + summary.aiTool + summary.assistant, 28);
    EXPECT_EQ(summary.denied, 2);
    EXPECT_EQ(summary.failed, 2);
    EXPECT_EQ(AuditFilter::summaryText(summary, zone("Asia/Kolkata")),
              "28 entries from 2026-11-14 13:30 to 2026-11-16 15:30. By the person 14, by AI tools 13, by the assistant 1. "
              "Denied 2, failed 2.\n"
              "Per client: web1 5, db 3, This computer 2, web2 2, =web3 1, serial0 1, This computer \u2192 web1 1, "
              "web1 \u2192 db 1.\n"
              "Per tool: run_command 3, open_session 2, open_tunnel 1, read_file 1, save_snippet 1, search_audit 1, "
              "send_input 1, write_file 1.\n"
              "Per day: 2026-11-14 1, 2026-11-15 10, 2026-11-16 17.\n"
              "Per event: mcp.files 2, mcp.run 2, session.connect 2, assistant.tool 1, credential.use 1, files.delete 1, "
              "files.edit 1, files.transfer 1, files.upload 1, hostkey.trust 1.");

    // Twenty busy days: the fourteen busiest, oldest first; ties at the limit by day.
    std::vector<AuditEntry> busy;
    for (int d = 1; d <= 20; ++d)
        for (int i = 0; i < (d <= 6 ? 3 : 2); ++i)
            busy.push_back(made(busy.size() + 1, "mcp.run", "a", {}, Timestamp::fromCivil(2026, 1, d, 10, i, 0, 0)));
    const auto byDay = AuditFilter::summarise(busy, Utc).byDay;
    ASSERT_EQ(byDay.size(), 14u);
    EXPECT_EQ(byDay.front(), (AuditCount{"2026-01-01", 3}));
    EXPECT_EQ(byDay.back(), (AuditCount{"2026-01-14", 2}));
    EXPECT_EQ(AuditFilter::summarise(busy, Utc).byTool, (std::vector<AuditCount>{{"run_command", 46}}));
    AuditSummary counted = AuditFilter::summarise(busy, Utc);
    counted.count = 0;
    EXPECT_EQ(AuditFilter::summaryText(counted, Utc), "No entries.");
    const auto one = AuditFilter::summaryText(AuditFilter::summarise({seq(5)}, Utc), Utc);
    EXPECT_TRUE(one.starts_with("1 entries from 2026-11-15 07:20 to 2026-11-15 07:20.")) << one;
}

// Golden files of the fixture in a half-hour zone, and what standard readers make of them.
TEST(AuditExport, GoldenFilesReadBackByPython)
{
    const auto kolkata = zone("Asia/Kolkata");
    const std::string csv = AuditFilter::toCsv(fixture(), kolkata);
    const std::string json = AuditFilter::toJson(fixture(), kolkata);
    std::string lines;
    for (const auto& entry : fixture())
        lines += AuditFilter::line(entry, kolkata) + "\n";
    EXPECT_EQ(csv, fileText(Here + "golden/audit-fixture.csv"));
    EXPECT_EQ(json, fileText(Here + "golden/audit-fixture.json"));
    EXPECT_EQ(lines, fileText(Here + "golden/audit-fixture.lines"));

    testsupport::TempDir folder("ostrel-audit-export");
    const auto run = [&](const char* kind, const std::string& name, const std::string& bytes) {
        platform::Files::writeAtomic(folder / name, std::string_view(bytes));
        const auto result = testsupport::runCommand("/usr/bin/python3 " + testsupport::shellQuote(Here + "read_exports.py") +
                                                    " " + kind + " " + testsupport::shellQuote((folder / name).string()));
        EXPECT_EQ(result.exitCode, 0);
        return JSONValue::parse(result.output);
    };
    // The export file: a byte order mark, then the text.
    const JSONValue rows = *run("csv", "audit.csv", "\xEF\xBB\xBF" + csv).find("csv");
    ASSERT_EQ(rows.arrayValue()->size(), fixture().size() + 1);
    const auto cellsOf = [](const JSONValue& row) {
        std::vector<std::string> cells;
        for (const auto& cell : *row.arrayValue())
            cells.push_back(*cell.stringValue());
        return cells;
    };
    EXPECT_EQ(cellsOf(rows.arrayValue()->front()), AuditFilter::columns());
    for (size_t i = 0; i < fixture().size(); ++i) {
        std::vector<std::string> want = AuditFilter::row(fixture()[i], kolkata);
        for (auto& cell : want)
            if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
                cell.insert(0, "'");
        EXPECT_EQ(cellsOf((*rows.arrayValue())[i + 1]), want) << "row " << i + 1;
    }
    EXPECT_EQ(cellsOf((*rows.arrayValue())[25])[6], "'=web3");
    EXPECT_EQ(cellsOf((*rows.arrayValue())[27])[10], "'\tkiosk");

    const JSONValue objects = *run("json", "audit.json", json).find("json");
    ASSERT_EQ(objects.arrayValue()->size(), fixture().size());
    for (size_t i = 0; i < fixture().size(); ++i) {
        SCOPED_TRACE("object " + std::to_string(i + 1));
        const auto& got = *(*objects.arrayValue())[i].arrayValue();
        const std::vector<std::string> cells = AuditFilter::row(fixture()[i], kolkata);
        EXPECT_EQ(got[0].intValue(), fixture()[i].seq);
        for (size_t c = 1; c <= 10; ++c)
            EXPECT_EQ(got[c].stringValue(), cells[c]);
        EXPECT_EQ(JSONValue::parse(*got[11].stringValue()), fixture()[i].detail.value_or(JSONValue()));
    }
}

TEST(AuditExport, EdgesOfTheTexts)
{
    EXPECT_EQ(AuditFilter::toCsv({}, Utc), "seq,time,source,event,kind,tool,client,target,connection,result,device,details\r\n");
    EXPECT_EQ(AuditFilter::toJson({}, Utc), "[]");
    struct Cell { std::string target; std::string csv; };
    const Cell cells[] = {
        {"=1+1", "'=1+1"}, {"-x", "'-x"}, {"@sum", "'@sum"}, {"\tx", "'\tx"}, {"\rx", "\"'\rx\""},
        {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"x=1", "x=1"}, {"", ""},
    };
    for (const auto& c : cells) {
        const std::string text = AuditFilter::toCsv({made(1, "client.edit", c.target, {})}, Utc);
        EXPECT_EQ(text.substr(text.find("\r\n") + 2),
                  "1,2026-11-16T12:00:00+00:00,person,client.edit,ai,," + c.csv + "," + c.csv + ",,allowed,,\r\n")
            << c.target;
    }
    const AuditEntry nested = made(7, "mcp.run", "web1",
                                   JSONValue::obj({{"a", JSONValue::obj({{"b", JSONValue(JSONValue::Array{JSONValue(1), JSONValue()}) }})},
                                                   {"s", JSONValue("\x01/\x7f\u00e9")}, {"e", JSONValue(data::JSONObject())}}));
    std::string out;
    AuditFilter::pretty(*nested.detail, 1, out);
    EXPECT_EQ(out, "{\n    \"a\": {\n      \"b\": [\n        1,\n        null\n      ]\n    },\n"
                   "    \"s\": \"\\u0001/\x7f\u00e9\",\n    \"e\": {}\n  }");
    EXPECT_EQ(AuditFilter::quoted("\t\n\r\"\\\x1f"), "\"\\t\\n\\r\\\"\\\\\\u001f\"");
    const std::string withoutDetail = AuditFilter::toJson({made(1, "mcp.run", std::nullopt, {})}, Utc);
    EXPECT_TRUE(withoutDetail.ends_with("\"device\": \"\",\n    \"detail\": null\n  }\n]")) << withoutDetail;

    const std::string exactly(240, 'x');
    const std::string line = AuditFilter::line(made(1, "client.edit", std::nullopt, JSONValue::obj({{"n", JSONValue(std::string(237, 'x'))}})), Utc);
    EXPECT_TRUE(line.ends_with("| n: " + std::string(237, 'x'))) << line;
    const std::string cut = AuditFilter::line(made(1, "client.edit", std::nullopt, JSONValue::obj({{"n", JSONValue(std::string(300, 'x'))}})), Utc);
    EXPECT_TRUE(cut.ends_with("| n: " + std::string(237, 'x') + "\u2026")) << cut;
    // An empty tool name is still shown; a detail that is no object adds nothing.
    EXPECT_EQ(AuditFilter::line(made(3, "assistant.tool", std::nullopt, JSONValue::obj({{"tool", JSONValue("")}})), Utc),
              "#3 2026-11-16 12:00:00 [assistant] assistant.tool () | tool: ");
    EXPECT_EQ(AuditFilter::line(made(4, "mcp.files", "", JSONValue(JSONValue::Array{})), Utc),
              "#4 2026-11-16 12:00:00 [AI tool] mcp.files (files) via unknown");
    EXPECT_EQ(AuditFilter::row(seq(7), Utc)[9], "allowed");
}

TEST(AuditText, TitlesDetailsAndKinds)
{
    EXPECT_EQ(AuditText::names().size(), 50u);
    EXPECT_EQ(AuditText::describe("mcp.elevate"), "AI tool typed the sudo password");
    EXPECT_EQ(AuditText::describe("future.event"), "future.event");
    EXPECT_EQ(AuditText::detail(seq(13).detail), "length: 5, protocol: serial, shell: null");
    EXPECT_EQ(AuditText::detail(seq(22).detail), "");
    EXPECT_EQ(AuditText::detail(std::nullopt), "");
    EXPECT_EQ(AuditText::summary(seq(8)), "db   did: write, path: /etc/hosts, protocol: ssh   desk");
    EXPECT_EQ(AuditText::summary(seq(19)), "desk");
    EXPECT_EQ(AuditText::time(seq(1).at, zone("Asia/Kolkata")), "2026-11-14 13:30:00");
    EXPECT_EQ(AuditText::kinds().size(), 7u);
    EXPECT_EQ(AuditText::kinds()[4], (AuditText::KindChoice{"Sharing", "acl"}));
    EXPECT_EQ(seqs(AuditText::filter(fixture(), "phone", 3)), (std::vector<int64_t>{20, 19, 18}));
    EXPECT_EQ(AuditText::filter(fixture(), std::nullopt, 100).size(), 28u);
    EXPECT_TRUE(AuditText::filter(fixture(), "Phone", 3).empty());
    EXPECT_TRUE(AuditText::filter(fixture(), std::nullopt, -1).empty());

    EXPECT_EQ(AuditDetail::shellKind("/bin/zsh"), "zsh");
    EXPECT_EQ(AuditDetail::shellKind("-zsh"), "zsh");
    EXPECT_EQ(AuditDetail::shellKind("/usr/local/bin/Fish"), "fish");
    EXPECT_EQ(AuditDetail::shellKind("/bin/tcsh"), "other");
    EXPECT_EQ(AuditDetail::shellKind(""), "other");
    EXPECT_EQ(AuditDetail::shell("LOCAL", std::nullopt), "other");
    EXPECT_EQ(AuditDetail::shell("local", "/bin/bash"), "bash");
    EXPECT_EQ(AuditDetail::shell("ssh", "/bin/bash"), std::nullopt);
    EXPECT_EQ(AuditDetail::protocols().size(), 5u);
    EXPECT_EQ(AuditDetail::shellKinds().back(), "other");
}
