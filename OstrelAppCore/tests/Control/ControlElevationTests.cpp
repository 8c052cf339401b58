// The elevation sentence of a client's settings and the timed window the editor stores.

#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlElevation.h"

#include "testsupport/Command.h"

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

TEST(ControlElevation, QuotesWrapsAndReadsSudosTexts)
{
    EXPECT_EQ(ControlElevation::wrap("  echo 'hi'  "), "command /usr/bin/sudo -n sh -c 'echo '\\''hi'\\'''");
    EXPECT_EQ(ControlElevation::quote(""), "''");
    EXPECT_EQ(ControlElevation::promptCount("[sudo] password for ana: \r\nSorry, try again.\r\n[sudo] password for ana: "), 2);
    EXPECT_EQ(ControlElevation::promptCount("the password: is in a sentence"), 0);
    EXPECT_TRUE(ControlElevation::wasRefused("Sorry, try again."));
    EXPECT_TRUE(ControlElevation::wasRefused("su: Authentication failed"));
    EXPECT_FALSE(ControlElevation::wasRefused("ok"));
}

TEST(ControlElevation, HideMasksShortSecretsTooAndLongOnesFirst)
{
    EXPECT_EQ(ControlElevation::hide("pw=abcd key=abcdefgh", {"abcd", "abcdefgh"}), "pw=\u2022\u2022\u2022\u2022 key=\u2022\u2022\u2022\u2022");
    EXPECT_EQ(ControlElevation::hide("nothing here", {"", "zz"}), "nothing here");
}

namespace {

// A session that answers each typed line with the marker and the status the test sets, or
// with nothing at all.
class ScriptedTerminal : public ControlElevation::Terminal {
public:
    std::optional<int> status;
    bool live = true;
    std::vector<std::string> typed;

    std::string buffer() const override { return m_buffer; }
    bool connected() const override { return live; }
    void clear() override { m_buffer.clear(); }
    void write(const std::string& text) override
    {
        typed.push_back(text);
        const size_t at = text.find("OstrelDone=");
        if (status && at != std::string::npos)
            m_buffer += "\x1b]1337;OstrelDone=" + text.substr(at + 11, 10) + ";" + std::to_string(*status) + "\x07";
    }
    void waitForMore(size_t, platform::Deadline deadline, const platform::CancelToken& cancel) override
    {
        cancel.waitUntil(deadline);
    }

private:
    std::string m_buffer;
};

} // namespace

TEST(ControlElevation, PrimeOnlyAsksWhetherSudoNeedsAPassword)
{
    struct Case {
        const char* name;
        std::optional<int> status;
        bool live;
        bool saved;
        ControlElevation::Primed expected;
    };
    const Case cases[] = {
        {"ready", 0, true, true, {true, "sudo is ready.", false}},
        {"wants the saved password", 1, true, true, {false, "", true}},
        {"wants one none is saved", 1, true, false, {false, std::string(ControlElevation::noPassword), true}},
        {"silent", std::nullopt, true, true, {false, "Couldn't check sudo on that session: it did not answer in time.", false}},
        {"ended", std::nullopt, false, true, {false, "Couldn't check sudo on that session: the session ended.", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal;
        terminal.status = c.status;
        terminal.live = c.live;
        EXPECT_EQ(ControlElevation::prime(terminal, c.saved, 0.2, {}), c.expected);
        ASSERT_EQ(terminal.typed.size(), 1u);
        const size_t at = terminal.typed[0].find("OstrelStart=");
        ASSERT_NE(at, std::string::npos) << terminal.typed[0];
        EXPECT_EQ(terminal.typed[0], ControlCommand::line("command /usr/bin/sudo -n true", terminal.typed[0].substr(at + 12, 10)) + "\r");
    }
}

// The channel's command line run by a real shell, with a stand-in for sudo that checks the
// password on its standard input as sudo -S does.
TEST(ControlElevation, TheChannelCommandTellsARefusalFromAFailingCommand)
{
    const std::string mark = ControlElevation::channelMark();
    const std::string line = ControlElevation::channelCommand("echo \"it's $0\"; exit 4", std::string("/tmp"), mark);
    EXPECT_EQ(line.rfind("cd -- '/tmp' && /usr/bin/sudo -S -p '' sh -c '", 0), 0u) << line;
    const auto run = [&](const std::string& input) {
        // The same line with the stand-in in sudo's place; stdin carries the password.
        std::string replaced = line;
        replaced.replace(replaced.find("/usr/bin/sudo -S -p ''"), 22,
                         "read -r pw; if [ \"$pw\" = right ]; then :; else echo 'Sorry, try again.'; echo 'sudo: 1 incorrect "
                         "password attempt'; exit 1; fi; ");
        const auto result = testsupport::runCommand("printf '%s\\n' " + testsupport::shellQuote(input) + " | sh -c "
                                                    + testsupport::shellQuote(replaced));
        return ControlElevation::readChannel({result.exitCode, result.output, "", false, false}, mark);
    };
    const auto ran = run("right");
    EXPECT_EQ(ran.exitCode, 4);
    EXPECT_EQ(ran.output, "it's sh");
    EXPECT_FALSE(ran.refusal);
    const auto refused = run("wrong");
    EXPECT_FALSE(refused.exitCode);
    EXPECT_EQ(refused.refusal, "sudo refused: sudo: 1 incorrect password attempt (the account may not be allowed to use sudo, "
                               "or the saved password is wrong).");
    EXPECT_FALSE(ControlElevation::readChannel({std::nullopt, "", "", true, false}, mark).refusal);
}
