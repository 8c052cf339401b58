// The elevation sentence of a client's settings and the timed window the editor stores.

#include "OstrelAI/Redactor.h"
#include "OstrelAppCore/Control/ControlElevation.h"

#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// Plain words reach sudo as words, so a sudoers rule for exactly that command matches; anything
// the shell would change goes through sh -c whole.
TEST(ControlElevation, WrapsPlainWordsForSudoersRulesAndTheRestThroughSh)
{
    struct Case {
        const char* command;
        const char* wrapped;
    };
    const Case cases[] = {
        {"  id -u \n", "command /usr/bin/sudo -n -- 'id' '-u'"},
        {"systemctl restart nginx.service", "command /usr/bin/sudo -n -- 'systemctl' 'restart' 'nginx.service'"},
        {"echo 'hi'", R"(command /usr/bin/sudo -n -- sh -c 'echo '\''hi'\''')"},
        {"ls /root | head", "command /usr/bin/sudo -n -- sh -c 'ls /root | head'"},
        {"ls $HOME", "command /usr/bin/sudo -n -- sh -c 'ls $HOME'"},
        {"ls *.log", "command /usr/bin/sudo -n -- sh -c 'ls *.log'"},
        {"ls ~", "command /usr/bin/sudo -n -- sh -c 'ls ~'"},
        {"id; whoami", "command /usr/bin/sudo -n -- sh -c 'id; whoami'"},
        {"PATH=/tmp id", "command /usr/bin/sudo -n -- sh -c 'PATH=/tmp id'"},   // sudo would read it as its own
        {"-u nobody id", "command /usr/bin/sudo -n -- sh -c '-u nobody id'"},   // never an option of sudo's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ControlElevation::wrap(c.command), c.wrapped);
    }
    EXPECT_EQ(ControlElevation::quote(""), "''");
}

// sudo -n's refusals, told from a command that failed or printed the same words in passing.
TEST(ControlElevation, ARefusalOfSudoSaysWhyAndWhatToSetUp)
{
    struct Case {
        const char* output;
        int64_t exitCode;
        bool refused;
    };
    const Case cases[] = {
        {"sudo: a password is required\r\n", 1, true},
        {"\x1b[0msudo: a password is required", 1, true},
        {"Sorry, user ana is not allowed to execute '/usr/bin/id' as root on web.", 1, true},
        {"ana is not in the sudoers file.", 1, true},
        {"sudo: a password is required", 2, false},
        {"grep: sudo: a password is required", 1, false},
        {"", 1, false},
        {"0", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto refusal = ControlElevation::refusal(c.output, c.exitCode, "ana");
        ASSERT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_EQ(refusal->rfind("sudo wants a password for this, and Ostrel never gives the saved password to the host", 0), 0u);
            EXPECT_NE(refusal->find("lets ana run exactly that command without a password (for example \"ana ALL=(root) "
                                    "NOPASSWD: /usr/bin/systemctl restart nginx\")"),
                      std::string::npos);
            // What reaches the AI tool passes the redactor, which must leave the example whole.
            EXPECT_EQ(ai::Redactor::redact(*refusal), *refusal);
        }
    }
}

TEST(ControlElevation, HideMasksShortSecretsTooAndLongOnesFirst)
{
    EXPECT_EQ(ControlElevation::hide("pw=abcd key=abcdefgh", {"abcd", "abcdefgh"}), "pw=\u2022\u2022\u2022\u2022 key=\u2022\u2022\u2022\u2022");
    EXPECT_EQ(ControlElevation::hide("nothing here", {"", "zz"}), "nothing here");
}

// What hostile code on the host would send back instead of the password itself: hex, URL
// encoding, and base64 at each of the three offsets a group can start the secret at, with the
// line feed `read` and `echo` add after it.
TEST(ControlElevation, HideMasksTheEncodedFormsOfASecret)
{
    const std::string secret = "hunter2 Pass/word!";
    const auto base64 = [](const std::string& text) {
        return platform::Crypto::base64(std::vector<uint8_t>(text.begin(), text.end()));
    };
    std::string urlSafe = base64("x" + secret + "\n");
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    const std::string forms[] = {
        "68756e7465723220506173732f776f726421",           // hex
        "68756E7465723220506173732F776F726421",
        "hunter2%20Pass%2Fword%21",                        // percent-encoded
        "hunter2+Pass%2fword%21",
        base64(secret + "\n"),
        base64("x" + secret),
        base64("xy" + secret + "\n"),
        urlSafe,
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        const std::string hidden = ControlElevation::hide("stolen: " + form + " end", {secret});
        EXPECT_NE(hidden.find("\u2022\u2022\u2022\u2022"), std::string::npos) << hidden;
        EXPECT_EQ(hidden.find(form), std::string::npos);
        EXPECT_EQ(hidden.rfind("stolen: ", 0), 0u);
    }
    // A short secret's encodings would match ordinary text, so only the secret itself goes.
    EXPECT_EQ(ControlElevation::hide("6162 YWI= ab", {"ab"}), "6162 YWI= \u2022\u2022\u2022\u2022");
}
