#include "OstrelData/Timestamp.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel::data;

namespace {

constexpr int64_t Hour = Timestamp::ticksPerHour;
constexpr int64_t Minute = Timestamp::ticksPerMinute;

} // namespace

TEST(Timestamp, ReaderAcceptsTheGrammar)
{
    // Expected instants are built from civil fields, which are tested separately below.
    struct Case { const char* text; Timestamp expected; int64_t offset; };
    const auto may1 = [](int64_t h, int64_t m, int64_t s, int64_t off) {
        return Timestamp::fromCivil(2024, 5, 1, h, m, s, off);
    };
    const Case cases[] = {
        {"2024-02-29", Timestamp::fromCivil(2024, 2, 29, 0, 0, 0, 0), 0},
        {"2000-02-29", Timestamp::fromCivil(2000, 2, 29, 0, 0, 0, 0), 0},
        {"2024-05-01T12:34:56.789012+00:00", Timestamp(may1(12, 34, 56, 0).utcTicks() + 7'890'120, 0), 0},
        {"2024-05-01 12:34:56.789012+00", Timestamp(may1(12, 34, 56, 0).utcTicks() + 7'890'120, 0), 0},
        {"2024-05-01t12:34Z", may1(12, 34, 0, 0), 0},
        {"2024-05-01T12:34z", may1(12, 34, 0, 0), 0},
        {"2024-05-01T12:34", may1(12, 34, 0, 0), 0},
        {"2024-05-01T12:34:56,5+05:30", Timestamp(may1(12, 34, 56, 330).utcTicks() + 5'000'000, 0), 330},
        {"2024-05-01T12:34+0530", may1(12, 34, 0, 330), 330},
        {"2024-05-01T12:34-08", may1(12, 34, 0, -480), -480},
        {"2024-05-01T12:34-00:00", may1(12, 34, 0, 0), 0},
        {"2024-05-01T12:34+14:59", may1(12, 34, 0, 899), 899},
        {"2024-05-01T12:34:56.123456789Z", Timestamp(may1(12, 34, 56, 0).utcTicks() + 1'234'567, 0), 0},
        {" \t2024-05-01T12:34Z\t ", may1(12, 34, 0, 0), 0},
        {"9999-12-31T23:59:59.9999999Z", Timestamp(Timestamp::maxTicks, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto stamp = Timestamp::parse(c.text);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(stamp->utcTicks(), c.expected.utcTicks());
        EXPECT_EQ(stamp->offsetMinutes(), c.offset);
    }
}

TEST(Timestamp, ReaderRefusesEverythingElse)
{
    const char* refused[] = {
        "2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-00-10", "2024-04-31",
        "12024-01-01", "2024-1-01", "", "2024-05-01T24:00", "2024-05-01T12:60",
        "2024-05-01T12:34:60", "2024-05-01T12:34:56.", "2024-05-01T12:34:56,Z", "2024-05-01T1:00",
        "2024-05-01Z", "2024-05-01T", "2024-05-01T12", "2024-05-01T12:34+5", "2024-05-01T12:34+15:00",
        "2024-05-01T12:34+05:60", "2024-05-01T12:34+05:3", "2024-05-01T12:34+05:", "2024-05-01T12:34Zx",
        "2024-05-01T12:34.5Z", "2024-05-01T12:34:56Z\n", "2024-05-01\n", "2024-05-01X12:34",
        "2024-05-01T12:34 Z", "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-05-01",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Timestamp::parse(text).has_value());
    }
}

TEST(Timestamp, WriterTrimsOrKeepsTheFraction)
{
    struct Case { Timestamp stamp; const char* description; const char* roundTrip; };
    const Timestamp noon = Timestamp::fromCivil(2024, 5, 1, 12, 34, 56, 0);
    const Case cases[] = {
        {Timestamp::minValue, "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00.0000000+00:00"},
        {Timestamp(noon.utcTicks() + 1'500'000, 0), "2024-05-01T12:34:56.15+00:00",
         "2024-05-01T12:34:56.1500000+00:00"},
        {Timestamp(noon.utcTicks() + 1, 0), "2024-05-01T12:34:56.0000001+00:00",
         "2024-05-01T12:34:56.0000001+00:00"},
        {Timestamp(noon.utcTicks(), 330), "2024-05-01T18:04:56+05:30", "2024-05-01T18:04:56.0000000+05:30"},
        {Timestamp(noon.utcTicks(), -90), "2024-05-01T11:04:56-01:30", "2024-05-01T11:04:56.0000000-01:30"},
        {Timestamp(Timestamp::maxTicks, 0), "9999-12-31T23:59:59.9999999+00:00",
         "9999-12-31T23:59:59.9999999+00:00"},
        // The shown wall-clock time is clamped into the range too.
        {Timestamp(Timestamp::maxTicks, 60), "9999-12-31T23:59:59.9999999+01:00",
         "9999-12-31T23:59:59.9999999+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.stamp.description(), c.description);
        EXPECT_EQ(c.stamp.jsonText(), c.description);
        EXPECT_EQ(c.stamp.roundTripText(), c.roundTrip);
        EXPECT_EQ(c.stamp.format(Timestamp::Fraction::Full), c.roundTrip);
    }
}

TEST(Timestamp, ExtraFractionDigitsAreCutNotRounded)
{
    const auto stamp = Timestamp::parse("2024-05-01T12:34:56.123456789Z");
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->utcTicks() % Timestamp::ticksPerSecond, 1'234'567);
    EXPECT_EQ(stamp->description(), "2024-05-01T12:34:56.1234567+00:00");
    EXPECT_EQ(Timestamp::parse("2024-05-01T12:34:56.99999999Z")->description(), "2024-05-01T12:34:56.9999999+00:00");
}

TEST(Timestamp, ClampsIntoTheRangeAndKeepsTheOffset)
{
    const auto early = Timestamp::parse("0001-01-01T00:00:00+01:00");
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->utcTicks(), 0);
    EXPECT_EQ(early->offsetMinutes(), 60);
    EXPECT_EQ(early->description(), "0001-01-01T01:00:00+01:00");

    const auto late = Timestamp::parse("9999-12-31T23:30:00-01:00");
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->utcTicks(), Timestamp::maxTicks);
    EXPECT_EQ(late->offsetMinutes(), -60);

    EXPECT_EQ(Timestamp(-5, 7).utcTicks(), 0);
    EXPECT_EQ(Timestamp(-5, 7).offsetMinutes(), 7);
    EXPECT_EQ(Timestamp(INT64_MAX, 0).utcTicks(), Timestamp::maxTicks);
    EXPECT_EQ(Timestamp::fromCivil(0, 12, 31, 0, 0, 0, 0).utcTicks(), 0);
    EXPECT_EQ(Timestamp::fromCivil(10000, 1, 1, 0, 0, 0, 0).utcTicks(), Timestamp::maxTicks);
    // Far outside what callers pass: still clamped rather than overflowing.
    EXPECT_EQ(Timestamp::fromCivil(INT64_MAX, 1, 1, 0, 0, 0, INT64_MIN).utcTicks(), Timestamp::maxTicks);
    EXPECT_EQ(Timestamp(0, INT64_MIN).description().substr(0, 20), "0001-01-01T00:00:00-");
}

TEST(Timestamp, EqualityOrderAndHashUseTheInstantOnly)
{
    const auto east = Timestamp::parse("2024-05-01T12:00:00+02:00");
    const auto utc = Timestamp::parse("2024-05-01T10:00:00Z");
    ASSERT_TRUE(east && utc);
    EXPECT_EQ(*east, *utc);
    EXPECT_FALSE(*east < *utc);
    EXPECT_FALSE(*utc < *east);
    EXPECT_EQ(std::hash<Timestamp>{}(*east), std::hash<Timestamp>{}(*utc));
    EXPECT_EQ(east->description(), "2024-05-01T12:00:00+02:00");
    EXPECT_EQ(utc->description(), "2024-05-01T10:00:00+00:00");
    EXPECT_LT(*utc, utc->addingSeconds(1e-7));
}

TEST(Timestamp, ArithmeticRoundsHalfAwayFromZeroAndClamps)
{
    const Timestamp base = Timestamp::fromCivil(2024, 5, 1, 12, 0, 0, 120);
    struct Case { const char* name; Timestamp moved; int64_t delta; };
    const Case cases[] = {
        {"ninety minutes", base.addingHours(1.5), 90 * Minute},
        {"one day back", base.addingDays(-1), -24 * Hour},
        {"half a tick up", base.addingSeconds(0.5e-7), 1},
        {"half a tick down", base.addingSeconds(-0.5e-7), -1},
        {"below a half tick", base.addingSeconds(0.4e-7), 0},
        {"NaN", base.addingSeconds(std::nan("")), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.moved.utcTicks() - base.utcTicks(), c.delta);
        EXPECT_EQ(c.moved.offsetMinutes(), 120);
    }
    EXPECT_EQ(base.addingHours(1.5).secondsSince(base), 5'400.0);
    EXPECT_EQ(base.secondsSince(base.addingHours(1.5)), -5'400.0);
    EXPECT_EQ(base.addingDays(1e9).utcTicks(), Timestamp::maxTicks);
    EXPECT_EQ(base.addingDays(-1e9).utcTicks(), 0);
    EXPECT_EQ(base.addingSeconds(INFINITY).utcTicks(), Timestamp::maxTicks);
    EXPECT_EQ(Timestamp(5, 0).addingSeconds(-INFINITY).utcTicks(), 0);
}

TEST(Timestamp, CalendarMatchesKnownDays)
{
    struct Case { int64_t year, month, day, days; };
    const Case cases[] = {
        {1, 1, 1, 0},
        {1, 3, 1, 59},
        {4, 3, 1, 3 * 365 + 60},
        {1970, 1, 1, 719'162},
        {2000, 3, 1, 730'179},
        {9999, 12, 31, 3'652'058},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(Calendar::daysFromCivil(c.year, c.month, c.day), c.days);
        const auto civil = Calendar::civilFromDays(c.days);
        EXPECT_EQ(civil.year, c.year);
        EXPECT_EQ(civil.month, c.month);
        EXPECT_EQ(civil.day, c.day);
    }
    // Every day of four centuries survives the round trip, leap rules included.
    for (int64_t n = 730'000; n < 730'000 + 146'097; ++n) {
        const auto civil = Calendar::civilFromDays(n);
        ASSERT_GE(civil.day, 1);
        ASSERT_LE(civil.day, Calendar::daysIn(static_cast<int>(civil.month), civil.year));
        ASSERT_EQ(Calendar::daysFromCivil(civil.year, civil.month, civil.day), n);
    }
    EXPECT_EQ(Calendar::daysIn(2, 2024), 29);
    EXPECT_EQ(Calendar::daysIn(2, 1900), 28);
    EXPECT_EQ(Calendar::daysIn(2, 2000), 29);
    EXPECT_EQ(Timestamp::fromCivil(1970, 1, 1, 0, 0, 0, 0).utcTicks(), Timestamp::unixEpochTicks);
}

TEST(Timestamp, PlatformDatesAndTheClock)
{
    using Seconds = std::chrono::duration<double>;
    const Timestamp fromDate{Timestamp::Date(Seconds(1'714'566'896.25))};
    EXPECT_EQ(fromDate.description(), "2024-05-01T12:34:56.25+00:00");
    EXPECT_EQ(fromDate.offsetMinutes(), 0);
    EXPECT_EQ(fromDate.date().time_since_epoch().count(), 1'714'566'896.25);
    // Before the epoch the whole part is floored and the fraction added back.
    EXPECT_EQ(Timestamp{Timestamp::Date(Seconds(-0.25))}.utcTicks(), Timestamp::unixEpochTicks - 2'500'000);
    EXPECT_EQ(Timestamp{Timestamp::Date(Seconds(-1e300))}.utcTicks(), 0);
    EXPECT_EQ(Timestamp{Timestamp::Date(Seconds(1e300))}.utcTicks(), Timestamp::maxTicks);

    const auto before = std::chrono::system_clock::now();
    const Timestamp now = Timestamp::now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(now.offsetMinutes(), 0);
    EXPECT_LE(Timestamp(Timestamp::Date(before)).utcTicks() - 10, now.utcTicks());
    EXPECT_GE(Timestamp(Timestamp::Date(after)).utcTicks() + 10, now.utcTicks());
}
