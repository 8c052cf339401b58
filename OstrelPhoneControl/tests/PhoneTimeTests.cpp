// Times and identifiers of the phone channel as they travel: the millisecond "Z" form written,
// RFC 3339 read in the forms PostgreSQL and phones write, UUIDs in their one text form.

#include "OstrelPhoneControl/PhoneTime.h"

#include <gtest/gtest.h>

using namespace ostrel::phonecontrol;
using namespace std::chrono;

TEST(PhoneTimes, WritesMillisecondsInUtc)
{
    EXPECT_EQ(PhoneTimes::iso(PhoneTime(milliseconds(1'738'311'330'123)) + microseconds(999)),
              "2025-01-31T08:15:30.123Z");
    EXPECT_EQ(PhoneTimes::iso(PhoneTime{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(PhoneTimes::iso(PhoneTime(sys_days(year(2024) / February / 29))), "2024-02-29T00:00:00.000Z");
}

TEST(PhoneTimes, ReadsRfc3339WithAnyFractionAndOffset)
{
    const PhoneTime base = PhoneTime(milliseconds(1'738'311'330'000));
    struct Case { const char* text; std::optional<PhoneTime> time; };
    const Case cases[] = {
        {"2025-01-31T08:15:30.123Z", base + milliseconds(123)},
        {"2025-01-31T08:15:30Z", base},
        {"2025-01-31t08:15:30z", base},
        {"2025-01-31T08:15:30.1Z", base + milliseconds(100)},
        {"2025-01-31T08:15:30.123456+00:00", base + microseconds(123456)},
        {"2025-01-31T08:15:30.1234567891Z", base + nanoseconds(123456789)},
        {"2025-01-31T10:15:30+02:00", base},
        {"2025-01-31T03:00:30-05:15", base},
        {"2025-01-31 08:15:30Z", std::nullopt},
        {"2025-01-31T08:15:30", std::nullopt},
        {"2025-01-31T08:15:30.Z", std::nullopt},
        {"2025-01-31T08:15:30+0200", std::nullopt},
        {"2025-01-31T08:15:30+02", std::nullopt},
        {"2025-02-30T08:15:30Z", std::nullopt},
        {"2025-01-31T24:00:00Z", std::nullopt},
        {"2025-1-31T08:15:30Z", std::nullopt},
        {"2025-01-31T08:15:30Z ", std::nullopt},
        {"not a time", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PhoneTimes::parse(c.text), c.time);
    }
}

TEST(PhoneIds, ReadOnlyTheDashedFormInEitherCase)
{
    const auto id = PhoneIds::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(id);
    EXPECT_EQ(PhoneIds::text(*id), "0f8fad5b-d9cb-469f-a165-70867728950e");
    for (const char* bad : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", " 0f8fad5b-d9cb-469f-a165-70867728950e",
                            "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                            "0f8fad5b-d9cb-469fa-165-70867728950e", ""})
        EXPECT_FALSE(PhoneIds::parse(bad)) << bad;
}
