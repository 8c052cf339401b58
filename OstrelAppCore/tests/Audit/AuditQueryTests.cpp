#include "OstrelAppCore/Audit/AuditQuery.h"

#include <gtest/gtest.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <functional>
#include <limits>

using namespace ostrel;
using namespace ostrel::core;
using data::JSONValue;
using data::Timestamp;

namespace {

Timestamp utc(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second = 0)
{
    return Timestamp::fromCivil(year, month, day, hour, minute, second, 0);
}

platform::TimeZone zone(const char* id)
{
    const auto found = platform::TimeZone::named(id);
    if (!found)
        throw std::runtime_error(std::string("no zone ") + id);
    return *found;
}

std::optional<AuditQuery> read(const std::string& json)
{
    return AuditQuery::fromJson(JSONValue::parse(json));
}

} // namespace

TEST(AuditTime, ReadingClampingAndOrder)
{
    struct Case { const char* text; std::optional<AuditTime> time; };
    const Case cases[] = {
        {"9:30", AuditTime(9, 30)},     {"09:30", AuditTime(9, 30)},       {"09:30:00", AuditTime(9, 30)},
        {"09:30:59.123", AuditTime(9, 30)}, {" \t23:59 ", AuditTime(23, 59)}, {"9:3", std::nullopt},
        {"009:30", std::nullopt},       {"24:00", std::nullopt},           {"09:60", std::nullopt},
        {"09:30:5", std::nullopt},      {"09:30:60", std::nullopt},        {"09:30\n", std::nullopt},
        {"+9:30", std::nullopt},        {"09:30:00:00", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuditTime::parse(c.text), c.time) << c.text;
    EXPECT_EQ(AuditTime(25, -3), AuditTime(23, 0));
    EXPECT_EQ(AuditTime(9, 5).text(), "09:05");
    EXPECT_GT(AuditTime(22, 0), AuditTime(6, 0));
    EXPECT_FALSE(AuditTime(6, 0) < AuditTime(6, 0));
    EXPECT_FALSE(AuditTime(6, 0) > AuditTime(6, 0));
}

TEST(AuditDay, ReadingAndArithmetic)
{
    struct Case { const char* text; std::optional<AuditDay> day; };
    const Case cases[] = {
        {"2024-02-29", AuditDay{2024, 2, 29}}, {" 2026-11-16\t", AuditDay{2026, 11, 16}}, {"2023-02-29", std::nullopt},
        {"2026-04-31", std::nullopt},          {"2026-13-01", std::nullopt},              {"2026-00-10", std::nullopt},
        {"2026-01-00", std::nullopt},          {"2026-1-01", std::nullopt},               {"2026/01/01", std::nullopt},
        {"2026-01-01\n", std::nullopt},        {"+026-01-01", std::nullopt},              {"0000-03-01", AuditDay{0, 3, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuditDay::parse(c.text), c.day) << c.text;

    EXPECT_EQ((AuditDay{2000, 3, 1}).number(), 11017);
    EXPECT_EQ(AuditDay::fromNumber(-1), (AuditDay{1969, 12, 31}));
    EXPECT_EQ((AuditDay{987, 6, 5}).text(), "0987-06-05");
    EXPECT_EQ((AuditDay{2026, 1, 15}).firstOfMonth(-1), (AuditDay{2025, 12, 1}));
    EXPECT_EQ((AuditDay{2026, 1, 31}).firstOfMonth(13), (AuditDay{2027, 2, 1}));
    EXPECT_EQ((AuditDay{1, 1, 1}).firstOfMonth(-13), (AuditDay{-1, 12, 1}));
    EXPECT_EQ((AuditDay{2026, 12, 31}).adding(1), (AuditDay{2027, 1, 1}));
    EXPECT_EQ((AuditDay{2024, 3, 1}).adding(-1), (AuditDay{2024, 2, 29}));
    EXPECT_EQ(AuditPeriods::lastMonth({2024, 3, 10}), (AuditDayRange{{2024, 2, 1}, {2024, 2, 29}}));
    EXPECT_EQ(AuditPeriods::thisMonth({2026, 12, 5}), (AuditDayRange{{2026, 12, 1}, {2026, 12, 31}}));
    EXPECT_EQ(AuditPeriods::day({2026, 12, 5}), (AuditDayRange{{2026, 12, 5}, {2026, 12, 5}}));
    // Far outside what any caller passes: wrong, but no overflow and no crash.
    const int64_t huge = std::numeric_limits<int64_t>::max();
    (void)AuditDay::fromNumber(huge).text();
    (void)AuditDay{huge, huge, huge}.adding(huge).firstOfMonth(-huge).text();
}

// Every day of eight centuries against ICU's proleptic Gregorian calendar.
TEST(AuditDay, NumbersAgreeWithIcuCalendar)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
    ASSERT_TRUE(U_SUCCESS(status));
    calendar.setGregorianChange(-std::numeric_limits<double>::max(), status);
    const int64_t first = AuditDay{1600, 1, 1}.number();
    const int64_t last = AuditDay{2400, 12, 31}.number();
    int64_t wrong = 0;
    for (int64_t n = first; n <= last && wrong < 5; ++n) {
        calendar.setTime(static_cast<double>(n) * 86'400'000.0, status);
        const AuditDay icu{calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status) + 1,
                           calendar.get(UCAL_DATE, status)};
        const AuditDay ours = AuditDay::fromNumber(n);
        if (ours != icu || icu.number() != n || AuditDay::parse(icu.text()) != icu) {
            ADD_FAILURE() << "day " << n << ": ICU " << icu.text() << ", ours " << ours.text();
            ++wrong;
        }
    }
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(last - first + 1, 292'560);
}

TEST(AuditClock, LocalPartsInRealZones)
{
    struct Case { const char* zone; Timestamp at; const char* seconds; const char* withOffset; };
    const Case cases[] = {
        // Rounded towards the past, also before 1970.
        {"UTC", Timestamp(Timestamp::unixEpochTicks - 5'000'000, 0), "1969-12-31 23:59:59", "1969-12-31T23:59:59+00:00"},
        {"Asia/Kolkata", utc(2026, 11, 16, 20, 0), "2026-11-17 01:30:00", "2026-11-17T01:30:00+05:30"},
        {"America/Sao_Paulo", utc(2026, 11, 16, 20, 0), "2026-11-16 17:00:00", "2026-11-16T17:00:00-03:00"},
        {"America/St_Johns", utc(2026, 1, 10, 2, 0), "2026-01-09 22:30:00", "2026-01-09T22:30:00-03:30"},
        // Both sides of the spring change in Berlin (01:00 UTC on 2026-03-29).
        {"Europe/Berlin", utc(2026, 3, 29, 0, 59, 59), "2026-03-29 01:59:59", "2026-03-29T01:59:59+01:00"},
        {"Europe/Berlin", utc(2026, 3, 29, 1, 0, 0), "2026-03-29 03:00:00", "2026-03-29T03:00:00+02:00"},
        // Summer time before 1970.
        {"America/New_York", utc(1969, 7, 20, 20, 17, 40), "1969-07-20 16:17:40", "1969-07-20T16:17:40-04:00"},
        {"America/New_York", utc(1969, 1, 20, 20, 17, 40), "1969-01-20 15:17:40", "1969-01-20T15:17:40-05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.seconds);
        const AuditClock clock = AuditClock::local(c.at, zone(c.zone));
        EXPECT_EQ(clock.text(true), c.seconds);
        EXPECT_EQ(clock.text(false), std::string(c.seconds).substr(0, 16));
        EXPECT_EQ(clock.withOffset(), c.withOffset);
        EXPECT_EQ(AuditDay::today(c.at, zone(c.zone)), clock.day);
    }
}

TEST(AuditPeriods, Words)
{
    struct Case { std::optional<std::string_view> text; std::optional<double> seconds; };
    const Case cases[] = {
        {" 1H ", 3600},          {"Last hour", 3600},     {"last_30d", 2592000}, {"LAST 15m", 900},
        {"15 minutes", 900},     {"last_7d", 604800},     {"week", 604800},      {"day", 86400},
        {"Last 7 days", std::nullopt}, {"Last 24 hours", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
        // One pass: what a removal joins is not removed again.
        {"lalast_st_hour", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuditPeriods::parse(c.text), c.seconds) << c.text.value_or("(none)");
    ASSERT_EQ(AuditPeriods::recent().size(), 5u);
    EXPECT_EQ(AuditPeriods::recent()[1].name, "Last hour");
    EXPECT_EQ(AuditPeriods::recent()[4].seconds, 2592000);
}

TEST(AuditQuery, CountAndValidation)
{
    const auto with = [](std::function<void(AuditQuery&)> change) {
        AuditQuery query;
        change(query);
        return query;
    };
    struct Case { const char* name; AuditQuery query; int active; std::optional<std::string> problem; };
    const Case cases[] = {
        {"nothing set", {}, 0, std::nullopt},
        {"mode, outside times and order never count",
         with([](auto& q) { q.textMode = AuditTextMode::Regex; q.outsideTimes = true; q.oldest = true; }), 0, std::nullopt},
        {"a time window is one", with([](auto& q) { q.timeFrom = AuditTime(22, 0); q.timeTo = AuditTime(6, 0); }), 1, std::nullopt},
        {"only seqTo", with([](auto& q) { q.seqTo = 9; }), 1, std::nullopt},
        {"a blank client is present but not on", with([](auto& q) { q.client = "   "; }), 0, std::nullopt},
        {"every criterion", with([](auto& q) {
             q.client = "a"; q.account = "b"; q.source = AuditSource::Person; q.tool = "t"; q.text = "x"; q.event = "e";
             q.kind = "k"; q.aiOnly = true; q.deniedOrFailedOnly = true; q.timeFrom = AuditTime(1, 0); q.within = 5;
             q.dateTo = AuditDay{2026, 1, 1}; q.connection = "ssh"; q.result = AuditResultKind::Failed; q.device = "d";
             q.actor = data::Guid::random(); q.seqFrom = 1; }), 17, std::nullopt},
        {"an open parenthesis", with([](auto& q) { q.textMode = AuditTextMode::Regex; q.text = "("; }), 1,
         "The search is not a valid regular expression: a parenthesis is not closed (at the end)."},
        {"a stray closing parenthesis", with([](auto& q) { q.textMode = AuditTextMode::Regex; q.text = " ab)c "; }), 1,
         "The search is not a valid regular expression: a parenthesis is closed that was not opened (at character 3)."},
        {"a backwards range", with([](auto& q) { q.textMode = AuditTextMode::Regex; q.text = "[z-a]"; }), 1,
         "The search is not a valid regular expression: a character range runs backwards (at character 4)."},
        {"a blank pattern", with([](auto& q) { q.textMode = AuditTextMode::Regex; q.text = " \n"; }), 0, std::nullopt},
        {"the same text as words", with([](auto& q) { q.text = "("; }), 1, std::nullopt},
        {"first date after the last", with([](auto& q) { q.dateFrom = AuditDay{2026, 11, 16}; q.dateTo = AuditDay{2026, 11, 15}; }),
         1, "The first date is after the last date."},
        {"equal dates", with([](auto& q) { q.dateFrom = AuditDay{2026, 11, 16}; q.dateTo = AuditDay{2026, 11, 16}; }), 1, std::nullopt},
        {"the pattern's problem comes first", with([](auto& q) {
             q.textMode = AuditTextMode::Regex; q.text = "(";
             q.dateFrom = AuditDay{2026, 11, 16}; q.dateTo = AuditDay{2026, 11, 15}; }), 2,
         "The search is not a valid regular expression: a parenthesis is not closed (at the end)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.query.activeCount(), c.active);
        EXPECT_EQ(c.query.validate(), c.problem);
    }
}

TEST(AuditQuery, JsonForm)
{
    EXPECT_EQ(AuditQuery().json().text(), "{}");
    EXPECT_EQ(read("{}"), AuditQuery());

    AuditQuery full{" web ", "deploy", AuditSource::AiTool, "run_command", "rm -rf", AuditTextMode::Phrase, "mcp.run",
                    "ai", true, true, AuditTime(22, 0), AuditTime(6, 5), true, 90.5, AuditDay{2026, 11, 1},
                    AuditDay{2026, 11, 16}, "local:zsh", AuditResultKind::ExitNonZero, "desk",
                    data::Guid::parse("3F2A1C9E-7B4D-4E8A-9C1F-2B3D4E5F6A7B"), -4, 9'000'000'000, true};
    EXPECT_EQ(full.json().text(),
              R"({"Client":" web ","Account":"deploy","Source":"AiTool","Tool":"run_command","Text":"rm -rf",)"
              R"("TextMode":"Phrase","Event":"mcp.run","Kind":"ai","AiOnly":true,"DeniedOrFailedOnly":true,)"
              R"("TimeFrom":"22:00:00","TimeTo":"06:05:00","OutsideTimes":true,"Within":"00:01:30.5000000",)"
              R"("DateFrom":"2026-11-01","DateTo":"2026-11-16","Connection":"local:zsh","Result":"ExitNonZero",)"
              R"("Device":"desk","Actor":"3f2a1c9e-7b4d-4e8a-9c1f-2b3d4e5f6a7b","SeqFrom":-4,"SeqTo":9000000000,"Oldest":true})");
    EXPECT_EQ(AuditQuery::fromJson(full.json()), full);
    AuditQuery blank;
    blank.client = "   ";
    EXPECT_EQ(blank.json().text(), R"({"Client":"   "})");

    // A finer fraction comes back on the tick, a negative span as 0.
    AuditQuery fine;
    fine.within = 1.23456789;
    EXPECT_EQ(AuditQuery::fromJson(fine.json())->within, 1.2345679);
    fine.within = -5;
    EXPECT_EQ(AuditQuery::fromJson(fine.json())->within, 0.0);
}

TEST(AuditQuery, JsonReadingMemberByMember)
{
    using Check = std::function<bool(const AuditQuery&)>;
    struct Case { const char* json; std::optional<Check> check; };   // no check: the reading fails
    const Case cases[] = {
        {R"({"Source":"aitool"})", [](const auto& q) { return q.source == AuditSource::AiTool; }},
        {R"({"Source":"ANY"})", [](const auto& q) { return q.source == AuditSource::Any; }},
        {R"({"Source":2})", [](const auto& q) { return q.source == AuditSource::AiTool; }},
        {R"({"Source":2.0})", [](const auto& q) { return q.source == AuditSource::AiTool; }},
        {R"({"Source":4})", std::nullopt},
        {R"({"Source":"Nobody"})", std::nullopt},
        {R"({"Source":"2"})", std::nullopt},
        {R"({"Source":true})", std::nullopt},
        {R"({"Source":null})", [](const auto& q) { return q.source == AuditSource::Any; }},
        {R"({"TextMode":"REGEX","Result":6})", [](const auto& q) {
             return q.textMode == AuditTextMode::Regex && q.result == AuditResultKind::Elevated; }},
        {R"({"Result":"deniedorfailed"})", [](const auto& q) { return q.result == AuditResultKind::DeniedOrFailed; }},
        {R"({"Result":-1})", std::nullopt},
        {R"({"TimeFrom":"9:30"})", [](const auto& q) { return q.timeFrom == AuditTime(9, 30); }},
        {R"({"TimeFrom":"09:30:00"})", [](const auto& q) { return q.timeFrom == AuditTime(9, 30); }},
        {R"({"TimeTo":"9:3"})", std::nullopt},
        {R"({"TimeTo":930})", std::nullopt},
        {R"({"Within":"01:00:00"})", [](const auto& q) { return q.within == 3600.0; }},
        {R"({"Within":"7.00:00:00"})", [](const auto& q) { return q.within == 604800.0; }},
        {R"({"Within":"1.02:03:04.5"})", [](const auto& q) { return q.within == 93784.5; }},
        {R"({"Within":" +1.+2:-0:04 "})", [](const auto& q) { return q.within == 93604.0; }},
        {R"({"Within":"24:00:00"})", std::nullopt},
        {R"({"Within":"00:60:00"})", std::nullopt},
        {R"({"Within":"00:00:60"})", std::nullopt},
        {R"({"Within":".01:00:00"})", std::nullopt},
        {R"({"Within":"-1.01:00:00"})", std::nullopt},
        {R"({"Within":"01:00"})", std::nullopt},
        {R"({"Within":"00:00:1e1"})", std::nullopt},
        {R"({"Within":3600})", std::nullopt},
        {R"({"DateFrom":"2026-11-16"})", [](const auto& q) { return q.dateFrom == AuditDay{2026, 11, 16}; }},
        {R"({"DateTo":"2026-02-30"})", std::nullopt},
        {R"({"Actor":" {3F2A1C9E7B4D4E8A9C1F2B3D4E5F6A7B} "})", [](const auto& q) {
             return q.actor && q.actor->description() == "3f2a1c9e-7b4d-4e8a-9c1f-2b3d4e5f6a7b"; }},
        {R"({"Actor":"me"})", std::nullopt},
        {R"({"SeqFrom":"abc","Device":"desk"})", [](const auto& q) { return !q.seqFrom && q.device == "desk"; }},
        {R"({"SeqFrom":12,"SeqTo":1.5e3})", [](const auto& q) { return q.seqFrom == 12 && q.seqTo == 1500; }},
        {R"({"AiOnly":"true","Oldest":1,"OutsideTimes":true})", [](const auto& q) {
             return !q.aiOnly && !q.oldest && q.outsideTimes; }},
        {R"({"client":"lower"})", [](const auto& q) { return q.client == "lower"; }},
        {R"({"Client":"first","client":"other","Client":"last"})", [](const auto& q) { return q.client == "last"; }},
        {R"({"Client":7,"Text":" spaced "})", [](const auto& q) { return !q.client && q.text == " spaced "; }},
        {R"({"Unknown":[1,2]})", [](const auto& q) { return q == AuditQuery(); }},
        {R"([])", std::nullopt},
        {R"("Client")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto query = read(c.json);
        if (!c.check) {
            EXPECT_FALSE(query);
            continue;
        }
        ASSERT_TRUE(query);
        EXPECT_TRUE((*c.check)(*query));
    }
}

TEST(AuditQuery, DurationText)
{
    struct Case { double seconds; const char* text; };
    const Case cases[] = {
        {900, "00:15:00"},         {3600, "01:00:00"},         {86400, "1.00:00:00"},  {604800, "7.00:00:00"},
        {2592000, "30.00:00:00"},  {90.5, "00:01:30.5000000"}, {0, "00:00:00"},        {-3, "00:00:00"},
        {0.00000005, "00:00:00.0000001"},
        // Past the tick range: the largest span, never a failure.
        {1e30, "10675199.02:48:05.4775807"},
        {std::numeric_limits<double>::infinity(), "10675199.02:48:05.4775807"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuditQuery::spanText(c.seconds), c.text) << c.seconds;
        EXPECT_TRUE(AuditQuery::span(AuditQuery::spanText(c.seconds))) << c.seconds;
    }
}
