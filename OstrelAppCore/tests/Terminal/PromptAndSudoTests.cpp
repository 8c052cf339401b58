#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Control/ControlText.h"
#include "OstrelAppCore/Terminal/PromptTracker.h"
#include "OstrelAppCore/Terminal/SudoAnswer.h"

#include <gtest/gtest.h>

using namespace ostrel::core;
using ostrel::data::ClientOptions;
using ostrel::data::Timestamp;

namespace {

struct Tracked {
    PromptTracker tracker;
    std::vector<std::string> lines;
    int changes = 0;
    Tracked()
    {
        tracker.submitted = [this](const std::string& line) { lines.push_back(line); };
        tracker.changed = [this] { ++changes; };
    }
};

} // namespace

TEST(PromptTracker, FollowsTypingAndSubmits)
{
    struct Case {
        const char* name;
        std::vector<std::string> sent;
        std::string line;
        bool reliable;
        std::vector<std::string> submitted;
    };
    const Case cases[] = {
        {"return", {"ls -la", "\r"}, "", true, {"ls -la"}},
        {"crlf submits once", {"ls\r\n"}, "", true, {"ls"}},
        {"two DELs", {"cd foo", "\x7f\x7f"}, "cd f", true, {}},
        {"DEL on empty", {"\x7f"}, "", true, {}},
        {"ctrl-w keeps the space", {"git commit -m x\x17"}, "git commit -m ", true, {}},
        {"ctrl-w trailing spaces", {"abc   \x17"}, "", true, {}},
        {"up arrow then return", {"\x1b[A", "x\r"}, "", true, {}},
        {"tab is unreliable", {"ls\t"}, "ls", false, {}},
        {"combining accent is one character", {"e\xcc\x81\x7f"}, "", true, {}},
        {"paste of two lines", {"make\nmake install\n"}, "", true, {"make", "make install"}},
        {"ctrl-c clears", {"\x1b[Aabc\x03"}, "", true, {}},
        // Line editors keep a typed line on Ctrl-D: a later accept must not send too few DELs.
        {"ctrl-d on a typed line", {"git st\x04"}, "git st", false, {}},
        {"ctrl-d on an empty line", {"\x04"}, "", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracked t;
        for (const auto& s : c.sent)
            t.tracker.onSent(s);
        EXPECT_EQ(t.tracker.line, c.line);
        EXPECT_EQ(t.tracker.reliable, c.reliable);
        EXPECT_EQ(t.lines, c.submitted);
        EXPECT_EQ(t.changes, static_cast<int>(c.sent.size()));
    }
}

TEST(PromptTracker, SplitsKeyPieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(PromptTracker::split("\x1bOA\x1b[200~x\x1b" "b"), (V{"\x1bOA", "\x1b[200~", "x", "\x1b" "b"}));
    EXPECT_EQ(PromptTracker::split("\x1b["), (V{"\x1b["}));
    EXPECT_EQ(PromptTracker::split("a\x1b"), (V{"a", "\x1b"}));
    EXPECT_EQ(PromptTracker::split("\x1b[12"), (V{"\x1b[12"}));
    EXPECT_EQ(PromptTracker::split("\xc3\xa9"), (V{"\xc3\xa9"}));
}

TEST(PromptTracker, SetResetAndEmptyText)
{
    Tracked t;
    t.tracker.onSent("");
    EXPECT_EQ(t.changes, 1);
    t.tracker.onSent("\x1b[A");
    t.tracker.set("git status");
    EXPECT_TRUE(t.tracker.reliable);
    EXPECT_EQ(t.tracker.line, "git status");
    EXPECT_EQ(t.changes, 3);
    t.tracker.reset();
    EXPECT_EQ(t.changes, 3);
    EXPECT_EQ(t.tracker.line, "");
    // Tabs count as word characters for Ctrl-W.
    t.tracker.set("a\tb");
    t.tracker.onSent("\x17");
    EXPECT_EQ(t.tracker.line, "");
}

TEST(CompletionSupport, ScreenShowsWhatWasTypedUpToTheCursor)
{
    EXPECT_TRUE(CompletionSupport::screenShows("~ % git status", "git status"));
    EXPECT_TRUE(CompletionSupport::screenShows("~ % git ", "git ")) << "a typed trailing space";
    EXPECT_FALSE(CompletionSupport::screenShows("~ % git", "git ")) << "the space not echoed yet";
    EXPECT_FALSE(CompletionSupport::screenShows("~ % git status --", "git status"));
    EXPECT_FALSE(CompletionSupport::screenShows("", ""));
    EXPECT_FALSE(CompletionSupport::screenShows("~ % Git status", "git status"));
    const std::string typed = "echo 1234567890abcdefghijklmnopqrst";   // 35 characters
    EXPECT_TRUE(CompletionSupport::screenShows("> " + typed.substr(typed.size() - 24), typed));
    EXPECT_FALSE(CompletionSupport::screenShows("> " + typed.substr(typed.size() - 23), typed));
}

TEST(ControlText, Plain)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"abc\rxy", "xy"},
        {"line1\nabc\rxy", "line1\nxy"},
        {"ab\bc", "ac"},
        {"\bx", "x"},
        {"a\x1b[31mred\x1b[0m", "ared"},
        {"t\x1b]0;title\x07x", "tx"},
        {"t\x1b]0;title", "t"},
        {"t\x1b]0;title\x1b\\x", "tx"},
        {"a\r\nb", "a\nb"},
        {"a\x1b(Bb", "ab"},
        {"a\x1b=b", "ab"},
        {"a\x01\tb\x1b", "a\tb"},
        {"a\x1b[", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ControlText::plain(c.in), c.out);
    }
}

TEST(ControlElevation, AtPasswordPrompt)
{
    EXPECT_TRUE(ControlElevation::atPasswordPrompt("$ sudo ls\r\n[sudo] password for ana: "));
    EXPECT_TRUE(ControlElevation::atPasswordPrompt("Password:"));
    EXPECT_TRUE(ControlElevation::atPasswordPrompt("\x1b[1mPASSWORD for root:\x1b[0m  "));
    EXPECT_FALSE(ControlElevation::atPasswordPrompt("[sudo] password for ana: \r\nls"));
    EXPECT_FALSE(ControlElevation::atPasswordPrompt("Enter password: "));
    EXPECT_FALSE(ControlElevation::atPasswordPrompt("password: x"));
}

TEST(ControlElevation, State)
{
    const Timestamp now = Timestamp::now();
    ClientOptions options;
    EXPECT_EQ(ControlElevation::state(options, now), ControlElevation::State::Off);
    options.elevation = "on";
    EXPECT_EQ(ControlElevation::state(options, now), ControlElevation::State::Active);
    options.elevation = "timed";
    EXPECT_EQ(ControlElevation::state(options, now), ControlElevation::State::Off);
    options.elevationStart = now.addingSeconds(60);
    options.elevationEnd = now.addingSeconds(120);
    EXPECT_EQ(ControlElevation::state(options, now), ControlElevation::State::Scheduled);
    EXPECT_EQ(ControlElevation::state(options, now.addingSeconds(60)), ControlElevation::State::Active);
    EXPECT_EQ(ControlElevation::state(options, now.addingSeconds(120)), ControlElevation::State::Expired);
    options.elevation = "ON";
    EXPECT_EQ(ControlElevation::state(options, now.addingSeconds(90)), ControlElevation::State::Off);
}

TEST(SudoAnswer, WhichLinesArm)
{
    for (const char* line : {"sudo", "sudo ls", "  \tsudo ls", "ls; sudo ls", "a && sudo b", "a | sudo tee f",
                             "(sudo id)", "x;  sudo\tid"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(SudoAnswer::runsSudo(line));
    }
    for (const char* line : {"echo sudo", "sudoedit f", "visudo", "SUDO ls", "ls"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(SudoAnswer::runsSudo(line));
    }
}

TEST(SudoAnswer, AnswersOnlySudosOwnPromptAsTheNextOutput)
{
    const auto t0 = std::chrono::system_clock::now();
    const std::optional<std::string> user = "ana";
    const std::string prompt = "[sudo] password for ana: ";
    struct Case {
        const char* name;
        std::string output;
        std::string row;
        bool answer;
    };
    const Case cases[] = {
        {"sudo's prompt", "\r\n" + prompt, prompt, true},
        {"late echo, then the prompt", "ls\r\n" + prompt, prompt, true},
        {"bracketed paste off, then the prompt", "\x1b[?2004l\r\n" + prompt, prompt, true},
        {"plain password prompt", "\r\nPassword: ", "Password: ", false},
        {"another user's prompt", "\r\n[sudo] password for bob: ", "[sudo] password for bob: ", false},
        {"output before the prompt", "\r\nhello\r\n" + prompt, prompt, false},
        {"echo that is not the line's", "rm -rf\r\n" + prompt, prompt, false},
        {"row not a prompt", "\r\n" + prompt + "\r\nok", "ok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SudoAnswer sudo;
        sudo.submitted("sudo ls", t0);
        sudo.observe(c.output);
        EXPECT_EQ(sudo.shouldAnswer(c.row, false, t0 + std::chrono::seconds(1), user), c.answer);
    }
}

TEST(SudoAnswer, WindowAltScreenAndOneAnswer)
{
    const auto t0 = std::chrono::system_clock::now();
    const std::string prompt = "[sudo] password for ana: ";
    SudoAnswer sudo;
    sudo.submitted("sudo ls", t0);
    sudo.observe("\r\n" + prompt);
    EXPECT_TRUE(sudo.shouldAnswer(prompt, false, t0 + std::chrono::seconds(299), std::nullopt));
    EXPECT_FALSE(sudo.shouldAnswer(prompt, true, t0 + std::chrono::seconds(1), std::nullopt));
    EXPECT_FALSE(sudo.shouldAnswer(prompt, false, t0 + std::chrono::seconds(301), std::nullopt));
    EXPECT_TRUE(sudo.take(t0 + std::chrono::seconds(2)));
    EXPECT_FALSE(sudo.take(t0 + std::chrono::seconds(2)));
    EXPECT_FALSE(sudo.shouldAnswer(prompt, false, t0 + std::chrono::seconds(3), std::nullopt));

    sudo.submitted("sudo ls", t0);
    sudo.finished();
    EXPECT_FALSE(sudo.armed(t0));
    sudo.submitted("sudo ls", t0);
    sudo.submitted("ls", t0);
    EXPECT_FALSE(sudo.armed(t0));

    sudo.submitted("sudo cat", t0);
    sudo.observe(std::string(SudoAnswer::MaxWatched, 'x'));
    sudo.observe("\r\n" + prompt);
    EXPECT_FALSE(sudo.shouldAnswer(prompt, false, t0, std::nullopt));
}
