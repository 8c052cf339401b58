// The elevation sentence of a client's settings and the timed window the editor stores.

#include "OstrelAppCore/Control/ControlElevation.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using data::ClientOptions;
using data::Timestamp;

namespace {

const Timestamp Noon = Timestamp::fromCivil(2026, 3, 5, 12, 0, 0, 0);

ClientOptions timed(double startSeconds, double endSeconds)
{
    ClientOptions options;
    options.elevation = "timed";
    options.elevationStart = Noon.addingSeconds(startSeconds);
    options.elevationEnd = Noon.addingSeconds(endSeconds);
    return options;
}

ClientOptions mode(const std::string& elevation)
{
    ClientOptions options;
    options.elevation = elevation;
    return options;
}

} // namespace

TEST(ControlElevation, DescribesEachStateWithClockTimesAndTimeLeft)
{
    ClientOptions noEnd = mode("timed");
    noEnd.elevationStart = Noon;
    struct Case {
        const char* name;
        ClientOptions options;
        const char* zone;
        std::string expected;
    };
    const Case cases[] = {
        {"off", mode("off"), "UTC", "Off"},
        {"an unknown word is off", mode("yes"), "UTC", "Off"},
        {"a window without its end", noEnd, "UTC", "Off"},
        {"on", mode("on"), "UTC", "Elevated until you turn it off"},
        {"scheduled", timed(15 * 60, 75 * 60), "UTC", "Starts at 12:15 and lasts until 13:15"},
        {"active, an hour left", timed(0, 3600), "UTC", "Elevated until 13:00 (60 min left)"},
        {"a part of a minute counts as a minute", timed(-60, 61), "UTC", "Elevated until 12:01 (2 min left)"},
        {"119.5 minutes round up to two hours", timed(0, 119.5 * 60), "UTC", "Elevated until 13:59 (2 h 00 min left)"},
        {"a day", timed(0, 24 * 3600), "UTC", "Elevated until 12:00 (24 h 00 min left)"},
        {"hours and minutes", timed(0, 185 * 60), "UTC", "Elevated until 15:05 (3 h 05 min left)"},
        {"the end itself is past", timed(-3600, 0), "UTC", "Was elevated until 12:00: off now"},
        {"expired", timed(-7200, -3600), "UTC", "Was elevated until 11:00: off now"},
        {"another zone", timed(-7200, -3600), "Asia/Kolkata", "Was elevated until 16:30: off now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ControlElevation::describe(c.options, Noon, c.zone), c.expected);
    }
}

TEST(ControlElevation, SetTimedStartsAfterTheDelayAndLastsTheLength)
{
    ClientOptions options;
    options.elevation = "on";
    ControlElevation::setTimed(options, 15, 240, Noon);
    EXPECT_EQ(options.elevation, "timed");
    EXPECT_EQ(options.elevationStart, Noon.addingSeconds(15 * 60));
    EXPECT_EQ(options.elevationEnd, Noon.addingSeconds((15 + 240) * 60));
    EXPECT_EQ(ControlElevation::state(options, Noon), ControlElevation::State::Scheduled);
    EXPECT_EQ(ControlElevation::describe(options, Noon, "UTC"), "Starts at 12:15 and lasts until 16:15");
}
