// The command end marker: its pure rules, and the typed line run by real shells on a pty.
#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelSessions/Local/LocalShellSession.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace ostrel;
using namespace ostrel::core;

TEST(ControlCommand, FindsTheMarkerOnlyWhenComplete)
{
    const std::string nonce = "0123456789";
    const std::string marker = "\x1b]1337;OstrelDone=" + nonce + ";";
    EXPECT_EQ(ControlCommand::finished("out" + marker + "12", nonce), std::nullopt);
    EXPECT_EQ(ControlCommand::finished("out\n" + marker + "\x07", nonce)->exitCode, -1);
    EXPECT_EQ(ControlCommand::finished("out\n" + marker + "127\x07", nonce)->exitCode, 127);
    EXPECT_EQ(ControlCommand::finished(marker + "x1\x07", nonce)->exitCode, -1);
    // Another call's marker is not this one's.
    EXPECT_EQ(ControlCommand::finished("\x1b]1337;OstrelDone=ffffffffff;0\x07", nonce), std::nullopt);
    EXPECT_EQ(ControlCommand::output("earlier\n$  ls; printf '\\033]1337;OstrelDone=" + nonce + ";%s\\007' \"$?\"\r\nfile1\r\nfile2\r\n\r\n", nonce),
              "file1\nfile2");

    // Typed while the last command was ending: the echo comes first, the prompt after it, then
    // the start mark.
    const std::string start = "\x1b]1337;OstrelStart=" + nonce + "\x07";
    EXPECT_EQ(ControlCommand::output(" printf '\\033]1337;OstrelStart=" + nonce + "\\007'; id -u\r\n$ " + start + "0\r\n", nonce), "0");
    EXPECT_EQ(ControlCommand::finished("$ " + start + "\r\nline\r\n" + marker + "0\x07$ ", nonce),
              (ControlCommand::Finished{"line", 0}));

    const std::string typed = ControlCommand::line("ls\n", nonce);
    EXPECT_EQ(typed, " printf '\\033]1337;OstrelStart=0123456789\\007'; ls; printf '\\033]1337;OstrelDone=0123456789;%s\\007' \"$?\"");
    EXPECT_EQ(ControlCommand::nonce().size(), 10u);
    EXPECT_NE(ControlCommand::nonce(), ControlCommand::nonce());
}

TEST(ControlCommand, ChecksTheCommandLine)
{
    for (const char* accepted : {"  ls -l  ", "make && make install", "ls &&"})
        EXPECT_NO_THROW(ControlCommand::check(accepted)) << accepted;
    const std::pair<const char*, const char*> refused[] = {
        {"", "The command is empty."},
        {" \n\t ", "The command is empty."},
        {"ls\npwd", "Give the command as one line (join steps with && or ;)."},
        {"sleep 5 &", "A command can't end with &. Start background work as  (nohup \u2026 >/dev/null 2>&1 &)  instead."},
    };
    for (const auto& [command, message] : refused) {
        try {
            ControlCommand::check(command);
            ADD_FAILURE() << command;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(ControlText, TailKeepsTheLastCharacters)
{
    EXPECT_EQ(ControlText::tail("abcdef", 4), "\u2026 (2 earlier characters left out)\ncdef");
    EXPECT_EQ(ControlText::head("abcdef", 4), "abcd\n\u2026 (cut: 2 more characters)");
    EXPECT_EQ(ControlText::head("abcd", 4), "abcd");
    EXPECT_EQ(ControlText::tail("abcd", 4), "abcd");
    EXPECT_EQ(ControlText::tail("e\u0301e\u0301x", 2), "\u2026 (1 earlier characters left out)\ne\u0301x");
}

namespace {

// A shell on a pty, as a local tab runs it, with what it printed collected.
class Shell {
public:
    explicit Shell(const std::string& executable, std::vector<std::string> arguments,
                   std::vector<std::pair<std::string, std::string>> environment = {})
    {
        sessions::LocalShellOptions options;
        options.executable = executable;
        options.arguments = std::move(arguments);
        options.loginShell = false;
        options.environment = {{"PS1", "$ "}, {"ENV", "/dev/null"}};
        options.environment.insert(environment.begin(), environment.end());
        m_session = std::make_shared<sessions::LocalShellSession>(options);
        m_session->output = [this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_text += text;
            m_changed.notify_all();
        };
        m_session->connect();
        EXPECT_TRUE(waitForPrompt());
    }
    ~Shell() { m_session->close(); }

    // Typing before the prompt is drawn would mix the prompt into the output, as it would in a
    // tab: each step waits for it.
    bool waitForPrompt()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            const std::string shown = ControlText::plain(m_text);
            return shown.ends_with("$ ") || shown.ends_with("# ") || shown.ends_with("% ");
        });
    }

    // Types the command's line and waits for its marker; then, unless `ahead`, for the prompt.
    std::optional<ControlCommand::Finished> run(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(10),
                                                bool ahead = false)
    {
        const std::string nonce = ControlCommand::nonce();
        {
            std::lock_guard lock(m_mutex);
            m_text.clear();
        }
        m_session->write(ControlCommand::line(command, nonce) + "\r");
        std::unique_lock lock(m_mutex);
        std::optional<ControlCommand::Finished> done;
        m_changed.wait_for(lock, limit, [&] { return (done = ControlCommand::finished(m_text, nonce)).has_value(); });
        lock.unlock();
        if (done && !ahead)
            waitForPrompt();
        return done;
    }
    void write(const std::string& text) { m_session->write(text); }

private:
    std::shared_ptr<sessions::LocalShellSession> m_session;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

} // namespace

TEST(ControlCommand, RealShellsPrintTheMarkerWithTheExitStatus)
{
    struct ShellCase {
        const char* path;
        std::vector<std::string> arguments;
    };
    const ShellCase shells[] = {{"/bin/bash", {"--norc", "--noprofile"}}, {"/bin/dash", {}}, {"/bin/zsh", {"-f"}}};
    for (const auto& shell : shells) {
        SCOPED_TRACE(shell.path);
        Shell running(shell.path, shell.arguments);
        const auto printed = running.run("printf 'one\\ntwo\\n'");
        ASSERT_TRUE(printed);
        EXPECT_EQ(*printed, (ControlCommand::Finished{"one\ntwo", 0}));
        const auto silent = running.run("(exit 3)");
        ASSERT_TRUE(silent);
        EXPECT_EQ(*silent, (ControlCommand::Finished{"", 3}));
        // A command stopped with Ctrl-C never prints its marker; the shell takes the next one.
        EXPECT_FALSE(running.run("sleep 30", std::chrono::seconds(1)));
        running.write("\x03");
        EXPECT_TRUE(running.waitForPrompt());
        const auto after = running.run("echo back");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->output, "back");
    }
}

// The AI tools type each line as soon as the last marker came. A shell slow to draw its prompt
// (here by a prompt command that waits) has the line echoed first, then the prompt, then the
// line again as the line editor reads it: none of that is output.
TEST(ControlCommand, ALineTypedBeforeThePromptKeepsThePromptOutOfTheOutput)
{
    Shell running("/bin/bash", {"--norc", "--noprofile"}, {{"PROMPT_COMMAND", "sleep 0.3"}});
    for (int i = 0; i < 3; ++i) {
        const auto quick = running.run("echo " + std::to_string(i), std::chrono::seconds(10), true);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->output, std::to_string(i));
    }
}
