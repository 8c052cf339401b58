// The connect center over real tool files in the test's home, with alerts answered by a
// stand-in; and the demo application's offer banner, pressed on the main window.
#include "Ostrel/Control/ConnectCenter.h"

#include "ComposedApp.h"

#include "Ostrel/Control/ConnectFeature.h"
#include "Ostrel/Control/ControlFeature.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/UI/Fields.h"
#include "OstrelAppCore/Control/ClaudeAlways.h"
#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Files.h"
#include "testsupport/ClaudeCodeCli.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include "testsupport/Fifo.h"

#include <QLabel>

#include <cstdlib>
#include <sstream>

namespace ostrel::app::test {

namespace {

using core::McpConnect::State;

const std::string Exe = "/opt/ostrel/bin/ostrel";

// Answers each alert with the next scripted button and keeps what it was shown.
class ScriptedAlerts : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        AlertAnswer answer;
        if (!answers.empty()) {
            answer.button = answers.front();
            answers.erase(answers.begin());
        }
        return answer;
    }
    std::vector<size_t> answers;
    std::vector<Alert> shown;
};

void put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    platform::Files::writeAtomic(path, text);
}

class Center : public testing::Test {
protected:
    Center() { Prompts::setPresenter(alerts); }
    ~Center() override { Prompts::setPresenter(nullptr); }

    // The center's file work has ended and what it found is shown.
    void settle() const { ASSERT_TRUE(waitFor([&] { return !center->isWorking(); })); }

    std::vector<std::string> rowIds() const
    {
        std::vector<std::string> ids;
        for (const auto& row : center->rows.get())
            ids.push_back(row.id() + "=" + std::to_string(static_cast<int>(row.state)));
        return ids;
    }
    std::vector<std::string> offered() const
    {
        std::vector<std::string> ids;
        for (const auto& target : center->offer.get())
            ids.push_back(target.id);
        return ids;
    }

    std::string home = platform::Paths::home().string();
    core::AppSettings settings{core::AppSettings::InMemory{}};
    std::shared_ptr<ConnectCenter> center = std::make_shared<ConnectCenter>(home, Exe, settings);
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
};

std::string state(State s)
{
    return std::to_string(static_cast<int>(s));
}

} // namespace

TEST_F(Center, RowsAndTheOffer)
{
    center->refresh();
    settle();
    EXPECT_TRUE(center->rows->empty());
    EXPECT_FALSE(center->hasOffer());

    // Cursor's folder without its file; Claude Code registered to another copy; Codex connected.
    fs::create_directories(home + "/.cursor");
    put(home + "/.claude.json", R"({"mcpServers": {"ostrel": {"command": "/old/ostrel"}}})");
    fs::create_directories(home + "/.codex");
    core::McpConnect::add(core::McpConnect::targets(home)[2], Exe);
    center->refresh();
    settle();
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"claude-code=" + state(State::WrongPath),
                                                  "codex=" + state(State::Connected),
                                                  "cursor=" + state(State::NotConnected)}));
    EXPECT_EQ(offered(), (std::vector<std::string>{"claude-code", "cursor"}));
    EXPECT_EQ(center->offerText(), "Claude Code and Cursor are on this computer. Let them use your saved hosts through "
                                  "Ostrel? You approve each host the first time, and they never see a password.");

    // One tool fails: the offer is still answered, and its part carries the error.
    put(home + "/.cursor/mcp.json", "[]");
    center->acceptOffer();
    settle();
    EXPECT_TRUE(settings.aiOfferDone());
    EXPECT_EQ(center->offerResult.get(),
              "Connected Claude Code. Start a new Claude Code session afterwards. Cursor wasn't connected: " + home +
                  "/.cursor/mcp.json isn't valid JSON, so Ostrel left it alone. Fix or remove that file, or add Ostrel "
                  "by hand.");
    EXPECT_FALSE(center->hasOffer());
    EXPECT_EQ(core::McpConnect::status(core::McpConnect::targets(home)[0], Exe), State::Connected);
    center->closeOffer();
    settle();
    EXPECT_FALSE(center->offerOutcome());
    EXPECT_FALSE(center->hasOffer());
}

// When no tool could be connected, nothing says it was.
TEST_F(Center, AnOfferWhereEveryToolFailsSaysSoForEach)
{
    put(home + "/.cursor/mcp.json", "[]");
    put(home + "/.claude.json", "{");
    center->refresh();
    settle();
    ASSERT_EQ(offered(), (std::vector<std::string>{"claude-code", "cursor"}));
    center->acceptOffer();
    settle();
    const std::string result = center->offerResult.get().value_or("");
    EXPECT_EQ(result.find("Connected"), std::string::npos) << result;
    EXPECT_TRUE(result.starts_with("Claude Code wasn't connected: " + home + "/.claude.json isn't valid JSON")) << result;
    EXPECT_NE(result.find(" Cursor wasn't connected: " + home + "/.cursor/mcp.json isn't valid JSON"), std::string::npos)
        << result;
}

TEST_F(Center, OfferSentences)
{
    EXPECT_EQ(ConnectCenter::offerSentence({"Cursor"}),
              "Cursor is on this computer. Let it use your saved hosts through Ostrel? You approve each host the first "
              "time, and it never sees a password.");
    EXPECT_EQ(ConnectCenter::offerSentence({"A", "B", "C"}).substr(0, 31), "A, B and C are on this computer");
    EXPECT_NE(ConnectCenter::offerSentence({"A", "B", "C"}).find("Let them"), std::string::npos);
}

TEST_F(Center, ConnectAndRemoveNotes)
{
    fs::create_directories(home + "/.cursor");
    const auto cursor = core::McpConnect::targets(home)[3];
    center->connect(cursor);
    settle();
    EXPECT_EQ(center->note.get(), "Connected to Cursor. Restart Cursor.");
    EXPECT_FALSE(center->noteIsError.get());
    EXPECT_EQ(center->rows->front().state, State::Connected);
    center->remove(cursor);
    settle();
    EXPECT_EQ(center->note.get(), "Removed from Cursor. Restart Cursor.");
    put(cursor.path, "{");
    center->remove(cursor);
    settle();
    EXPECT_TRUE(center->noteIsError.get());
    EXPECT_NE(center->note->find("isn't valid JSON"), std::string::npos);
}

TEST_F(Center, TheAlwaysQuestionComesOnce)
{
    fs::create_directories(home + "/.claude");
    // AI tools off: nothing asked, and the question stays for a later start.
    center->askAlwaysOnce(false);
    settle();
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_FALSE(settings.claudeAlwaysAsked());

    alerts->answers = {0, 0};
    center->askAlwaysOnce(true);
    settle();
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[0].messageText, "Make Claude Code always use Ostrel?");
    EXPECT_EQ(alerts->shown[0].buttons.front(), "Make it so");
    EXPECT_EQ(alerts->shown[1].messageText, "Done");
    EXPECT_EQ(alerts->shown[1].informativeText, "Start a new Claude Code session for it to take effect.");
    EXPECT_TRUE(center->alwaysOn.get());
    EXPECT_EQ(settings.claudeAlwaysAdded(), std::vector<std::string>{"Bash"});
    EXPECT_TRUE(core::ClaudeAlways::isOn(home));

    // Off again from the card: the rule the mode added goes, and so does the list.
    center->setAlways(false);
    settle();
    EXPECT_FALSE(center->alwaysOn.get());
    EXPECT_TRUE(settings.claudeAlwaysAdded().empty());
    EXPECT_EQ(center->alwaysNote.get(),
              "Claude Code can use its own shell again. Start a new Claude Code session for it to take effect.");
    center->askAlwaysOnce(true);
    settle();
    EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(Center, AFailedSwitchSpringsBackAndSaysWhy)
{
    fs::create_directories(home + "/.claude");
    put(core::ClaudeAlways::settingsPath(home), "[]");
    settings.setClaudeAlwaysAdded({"Kept"});
    alerts->answers = {0, 0};
    center->askAlwaysOnce(true);
    settle();
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].messageText, "Ostrel");
    EXPECT_TRUE(center->alwaysNoteIsError.get());
    EXPECT_EQ(alerts->shown[1].informativeText, center->alwaysNote.get());
    EXPECT_FALSE(center->alwaysOn.get());
    EXPECT_EQ(settings.claudeAlwaysAdded(), std::vector<std::string>{"Kept"});

    // Declined: nothing changes and it is never asked again.
    fs::remove(core::ClaudeAlways::settingsPath(home));
    settings.setClaudeAlwaysAsked(false);
    alerts->answers = {1};
    center->askAlwaysOnce(true);
    settle();
    EXPECT_EQ(alerts->shown.size(), 3u);
    EXPECT_FALSE(core::ClaudeAlways::isOn(home));
    center->askAlwaysOnce(true);
    settle();
    EXPECT_EQ(alerts->shown.size(), 3u);
}

// A FIFO in place of Claude Code's file held the window before it drew: the file was read on
// the main thread, and opening a FIFO waits for a writer.
TEST_F(Center, AToolFileThatIsAFifoHoldsNothing)
{
    const testsupport::Fifo fifo(home + "/.claude.json");
    EXPECT_TRUE(fifo.returnsWithin([&] {
        center->refresh();
        settle();
    }));
    EXPECT_EQ(rowIds(), std::vector<std::string>{"claude-code=" + state(State::NotConnected)});
    EXPECT_TRUE(fifo.returnsWithin([&] {
        center->connect(core::McpConnect::targets(home)[0]);
        settle();
    }));
    EXPECT_TRUE(center->noteIsError.get());
    EXPECT_EQ(center->note.get(), home + "/.claude.json isn't a regular file, so Ostrel didn't read it.");
    EXPECT_TRUE(fs::is_fifo(home + "/.claude.json"));
}

TEST_F(Center, HomeFolderAndTheManualCommand)
{
    unsetenv(ConnectFeature::demoVariable);
    EXPECT_EQ(ConnectFeature::home({"ostrel"}), home);
    EXPECT_EQ(ConnectFeature::home({"ostrel", "--demo"}), std::nullopt);
    setenv(ConnectFeature::demoVariable, "~/demo-home", 1);
    EXPECT_EQ(ConnectFeature::home({"ostrel", "--demo"}), home + "/demo-home");
    unsetenv(ConnectFeature::demoVariable);

    const auto empty = std::make_shared<ConnectCenter>(std::nullopt, Exe, settings);
    fs::create_directories(home + "/.claude");
    empty->refresh();
    empty->setAlways(true);
    empty->askAlwaysOnce(true);
    ASSERT_TRUE(waitFor([&] { return !empty->isWorking(); }));
    EXPECT_TRUE(empty->rows->empty());
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_FALSE(core::ClaudeAlways::isOn(home));

    EXPECT_EQ(ControlFeature::claudeCodeCommand(),
              "claude mcp add --scope user ostrel -- '" + fs::read_symlink("/proc/self/exe").string() + "' --mcp");
}

// The line Settings show, split into words by a real shell and handed to Claude Code's own
// command line, with the default socket and with one in a folder whose name holds quotes and a
// command substitution: the shell runs nothing of it, Claude Code takes the line (its -e takes
// every word up to the next option, so a server name after it was refused), and its
// configuration then starts this executable with the socket's path as it is.
TEST(ClaudeCodeCommand, IsALineClaudeCodesOwnCommandLineTakes)
{
    testsupport::TempDir folder("ostrel-claude-line");
    const fs::path odd = folder.path() / "a'\"$(touch ran)\"b";
    fs::create_directories(odd);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::optional<std::string> sockets[] = {std::nullopt, (odd / "control.sock").string()};
    for (const auto& socket : sockets) {
        SCOPED_TRACE(socket.value_or("the default socket"));
        if (socket)
            ::setenv("OSTREL_CONTROL_SOCKET", socket->c_str(), 1);
        const std::string line = ControlFeature::claudeCodeCommand();
        ::unsetenv("OSTREL_CONTROL_SOCKET");
        ASSERT_EQ(line.rfind("claude ", 0), 0u) << line;
        // The shell's words, one a line, with printf in claude's place.
        const auto printed = testsupport::runCommand("cd " + testsupport::shellQuote(folder.path().string())
                                                     + " && printf '%s\\n'" + line.substr(std::string("claude").size()));
        std::vector<std::string> words;
        std::istringstream lines(printed.output);
        for (std::string word; std::getline(lines, word);)
            words.push_back(word);
        EXPECT_FALSE(fs::exists(folder.path() / "ran"));

        const fs::path home = folder.path() / (socket ? "home-socket" : "home-default");
        fs::create_directories(home);
        const auto added = testsupport::ClaudeCodeCli::run(words, home);
        ASSERT_EQ(added.exitCode, 0) << line << "\n" << testing::PrintToString(added.lines);
        const auto text = platform::Files::readText(home / ".claude.json");
        ASSERT_TRUE(text);
        const auto config = ai::JSON::parse(*text);
        ASSERT_TRUE(config);
        const ai::JSONView server = (*config)["mcpServers"]["ostrel"];
        EXPECT_EQ(server["command"].str(), exe);
        ASSERT_EQ(server["args"].items().size(), 1u);
        EXPECT_EQ(server["args"][0].str(), "--mcp");
        EXPECT_EQ(server["env"]["OSTREL_CONTROL_SOCKET"].str(), socket);
    }
}

class DemoOffer : public ComposedApp {};

// The demo run looks for the AI tools in the folder the variable names, and its banner's
// button writes Claude Code's file there.
TEST_F(DemoOffer, TheBannerConnectsClaudeCode)
{
    const fs::path folder = platform::Paths::home() / "demo-home";
    put(folder / ".claude.json", "{\n  \"numStartups\": 3\n}\n");
    // The run's settings are the process's: the offer unanswered, the always-use question
    // asked already, so only the banner acts on the file.
    auto& shared = SettingsFeature::settings({"ostrel", "--demo"});
    shared.setAiOfferDone(false);
    shared.setClaudeAlwaysAsked(true);
    setenv(ConnectFeature::demoVariable, folder.c_str(), 1);
    startDemo();
    unsetenv(ConnectFeature::demoVariable);
    ASSERT_TRUE(app->connectCenter());

    QWidget* banner = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* label : windowed.window->findChildren<QLabel*>())
            if (label->isVisible() && label->text().startsWith("Claude Code is on this computer."))
                banner = label->parentWidget();
        return banner != nullptr;
    }));
    QTest::mouseClick(button(*banner, "Connect"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] {
        for (auto* label : windowed.window->findChildren<QLabel*>())
            if (label->isVisible() && label->text().startsWith("Connected Claude Code."))
                return true;
        return false;
    }));
    const std::string exe = core::McpConnect::runningExecutable();
    EXPECT_EQ(fileText((folder / ".claude.json").string()),
              "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"ostrel\": {\n      \"command\": \"" + exe +
                  "\",\n      \"args\": [\"--mcp\"]\n    }\n  }\n}\n");
}

} // namespace ostrel::app::test
