// The questions callers outside the process put to the person, in the running application:
// programs on the control socket (raw, or the real `ostrel --mcp` under the official MCP SDK
// client), the git helper in an AI tool's shell. One question is up at a time and the rest wait
// in a bounded queue; a caller that goes takes its question with it; a flood is refused by name;
// places on the socket that callers hold for nothing keep nobody out; the name a tool claims is
// bounded and the audit names the program the kernel saw.
#include "ComposedApp.h"
#include "ControlCalls.h"

#include "Ostrel/Control/ControlService.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/ProcessFacts.h"
#include "OstrelPlatform/Text.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/McpSdkClient.h"
#include "testsupport/SilentCallers.h"
#include "testsupport/TempHome.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>

namespace ostrel::app::test {

namespace {

using ai::JSON;

// The request line of one tool call on the control socket, naming the tool `client`.
std::string request(const std::string& tool, const std::string& arguments, const std::string& client)
{
    auto parsed = JSON::parse(arguments).value_or(JSON(ai::JSONObject()));
    ai::JSONObject args = parsed.objectValue() ? *parsed.objectValue() : ai::JSONObject();
    args.set(core::ControlBridge::clientKey, JSON(client));
    return JSON{{"tool", tool}, {"args", args}}.text() + "\n";
}

// A caller on the control socket that sent its request and waits; closing it hangs up.
class Waiting {
public:
    Waiting(const std::string& path, const std::string& line)
    {
        const auto fd = git::UnixSocket::connect(path, 3);
        m_fd = fd.value_or(-1);
        if (m_fd >= 0)
            git::UnixSocket::writeAll(m_fd, asBytes(line));
    }
    ~Waiting() { hangUp(); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    void hangUp()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    // The reply, once it has come (the main loop turning meanwhile); none when none came.
    std::optional<std::string> reply(std::chrono::milliseconds limit = 10s)
    {
        std::optional<std::string> line;
        waitFor([&] {
            pollfd fds{m_fd, POLLIN, 0};
            if (::poll(&fds, 1, 0) <= 0)
                return false;
            line = git::UnixSocket::readLine(m_fd, 1 << 20, platform::Clock::now() + 1s, {});
            return true;
        }, limit);
        if (!line)
            return std::nullopt;
        const auto parsed = core::ControlBridge::Reply::parse(*line);
        return parsed ? std::optional(parsed->text) : std::nullopt;
    }

private:
    int m_fd = -1;
};

// The questions on screen: every AlertDialog shown.
std::vector<AlertDialog*> shownQuestions()
{
    std::vector<AlertDialog*> out;
    for (QWidget* each : QApplication::topLevelWidgets())
        if (auto* dialog = dynamic_cast<AlertDialog*>(each); dialog && dialog->isVisible())
            out.push_back(dialog);
    return out;
}

std::string headline(AlertDialog& dialog)
{
    const auto labels = dialog.findChildren<QLabel*>();
    return labels.isEmpty() ? std::string() : labels.front()->text().toStdString();
}

QPushButton* buttonOf(AlertDialog& dialog, const QString& text)
{
    for (QPushButton* button : dialog.buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

class OutsideQuestionsApp : public ComposedApp {
protected:
    OutsideQuestionsApp()
    {
        ::setenv("OSTREL_CONTROL_SOCKET", socketPath.c_str(), 1);
        // The requests through `ostrel --mcp` come from the real program's helper.
        core::ControlBridge::setHelperExecutable(std::filesystem::canonical(OSTREL_EXECUTABLE).string());
        // Every click comes long after its question showed, past a deliberate alert's quiet moment.
        AlertDialog::setClock([now = std::chrono::steady_clock::now()]() mutable { return now += std::chrono::minutes(1); });
    }
    ~OutsideQuestionsApp() override
    {
        if (app)
            app->questions->refuseAll();
        waitFor([] { return shownQuestions().empty(); });
        Prompts::setPresenter(alerts);
        AlertDialog::setClock(nullptr);
        core::ControlBridge::setHelperExecutable(std::nullopt);
        ::unsetenv("OSTREL_CONTROL_SOCKET");
    }

    // A saved client an AI tool may be asked to delete.
    void oldClient()
    {
        core::ClientDraft draft;
        draft.name = "old";
        draft.protocolName = "ssh";
        draft.host = "127.0.0.1";
        save(draft);
    }
    bool stillThere(const std::string& name)
    {
        const auto clients = app->workspace.get()->clients();
        return std::any_of(clients.begin(), clients.end(), [&](const auto& row) { return row.name == name; });
    }
    // One question up and `waiting` behind it, on the real windows; fails if more ever show.
    bool oneUpAnd(size_t waiting, std::chrono::milliseconds limit = 10s)
    {
        bool more = false;
        const bool reached = waitFor([&] {
            more = more || shownQuestions().size() > 1;
            return shownQuestions().size() == 1 && app->questions->waiting() == waiting;
        }, limit);
        EXPECT_FALSE(more) << "more than one question was on screen";
        return reached && !more;
    }

    std::string direct(const std::string& tool, const std::string& arguments)
    {
        return callDirect(*app->control(), tool, arguments);
    }

    testsupport::TempDir folder{"ostrel-ask-app"};
    std::string socketPath = (folder / "control.sock").string();
};

} // namespace

// Five callers raise a question each and hang up: one question was up at a time, none is left
// on screen, nothing was deleted or allowed. A question once stayed up minutes after its caller
// had gone (three or four of five here), and whatever the person answered then was kept.
TEST_F(OutsideQuestionsApp, CallersThatHangUpTakeTheirQuestionsWithThem)
{
    signIn();
    oldClient();
    Prompts::setPresenter(nullptr);
    std::vector<std::unique_ptr<Waiting>> callers;
    for (int i = 0; i < 5; ++i) {
        callers.push_back(std::make_unique<Waiting>(socketPath, request("delete_client", R"({"client":"old"})", "caller")));
        ASSERT_TRUE(oneUpAnd(static_cast<size_t>(i)));
    }
    // Questions do not hold the person's other windows (or the menu's Quit).
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const auto shown = shownQuestions();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(headline(*shown[0]), "Let an AI tool delete old?");
    ASSERT_NE(shown[0]->statusLine(), nullptr);
    // The line follows the queue on the main loop's next turn.
    EXPECT_TRUE(waitFor([&] {
        return shown[0]->statusLine()->text().toStdString().find("4 more questions are waiting: 4 from caller") != std::string::npos;
    }, 5s))
        << shown[0]->statusLine()->text().toStdString();

    for (auto& caller : callers)
        caller->hangUp();
    EXPECT_TRUE(waitFor([&] { return shownQuestions().empty() && app->questions->waiting() == 0; }, 5s))
        << shownQuestions().size() << " questions still up, " << app->questions->waiting() << " waiting";
    EXPECT_TRUE(stillThere("old"));
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "mcp.allow"), 0u);
}

// Ten times the callers the socket takes at once, from ten programs, all naming themselves
// alike and each asking to delete: one window, a bounded queue behind it, every other caller
// answered at once with a sentence that says why. "Refuse the rest" ends the flood's questions
// and what it asks next, and another tool's question comes up in their place.
TEST_F(OutsideQuestionsApp, AFloodGetsOneWindowABoundedQueueAndOneRefuseTheRest)
{
    signIn();
    oldClient();
    Prompts::setPresenter(nullptr);
    // Each program connects 64 times at once, sends its request and prints every reply.
    const std::string flooder = R"py(
import select, socket, sys
path, line, count = sys.argv[1], sys.argv[2].encode() + b"\n", int(sys.argv[3])
open_ = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    try:
        s.sendall(line)
    except OSError:
        pass  # refused at once and closed: its reply waits to be read all the same
    open_.append(s)
while open_:
    ready, _, _ = select.select(open_, [], [], 60)
    for s in ready:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        print("reply", data.decode().strip() if data else "(closed)", flush=True)
        open_.remove(s)
        s.close()
)py";
    const std::string line = request("delete_client", R"({"client":"old"})", "flood");
    std::vector<std::unique_ptr<testsupport::ChildProcess>> floods;
    for (int i = 0; i < 10; ++i)
        floods.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-c", flooder, socketPath, line.substr(0, line.size() - 1), "64"}));
    const auto replies = [&] {
        std::vector<std::string> out;
        for (const auto& flood : floods) {
            const std::string log = flood->log();
            for (size_t at = log.find("reply "); at != std::string::npos; at = log.find("reply ", at + 1))
                out.push_back(log.substr(at + 6, log.find('\n', at) - at - 6));
        }
        return out;
    };
    const size_t kept = 1 + core::QuestionQueue::MaxWaitingPerAsker;
    ASSERT_TRUE(waitFor([&] { return replies().size() == 640 - kept; }, 60s))
        << replies().size() << " replies, " << app->questions->waiting() << " waiting, " << shownQuestions().size() << " up";
    EXPECT_TRUE(oneUpAnd(core::QuestionQueue::MaxWaitingPerAsker));
    std::map<std::string, size_t> kinds;
    for (const auto& reply : replies()) {
        const auto text = core::ControlBridge::Reply::parse(reply).value_or(core::ControlBridge::Reply{}).text;
        ++kinds[text.find("already waiting") != std::string::npos ? "queue full" : text];
    }
    const size_t busy = kinds[std::string(core::ControlBridge::busy)] + kinds[std::string(core::ControlBridge::busyPeer)];
    EXPECT_EQ(busy + kinds["queue full"], 640 - kept) << testing::PrintToString(kinds);
    EXPECT_GT(kinds["queue full"], 0u) << testing::PrintToString(kinds);
    for (const auto& reply : replies())
        if (reply.find("already waiting") != std::string::npos) {
            EXPECT_NE(reply.find("8 questions from flood (python3"), std::string::npos) << reply;
            break;
        }

    // Another tool's question waits behind the flood's and is counted on the window.
    Waiting other(socketPath, request("delete_client", R"({"client":"old"})", "claude-code"));
    ASSERT_TRUE(oneUpAnd(core::QuestionQueue::MaxWaitingPerAsker + 1));
    auto* up = shownQuestions().front();
    EXPECT_NE(up->statusLine()->text().toStdString().find("Asked by flood (python3"), std::string::npos);
    QTest::mouseClick(buttonOf(*up, "Refuse the rest"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return replies().size() == 640; }, 10s));
    ASSERT_TRUE(oneUpAnd(0));
    auto* next = shownQuestions().front();
    EXPECT_NE(next->statusLine()->text().toStdString().find("Asked by claude-code"), std::string::npos)
        << next->statusLine()->text().toStdString();
    // The flood asks again at once, and is refused without a question.
    testsupport::ChildProcess again({"/usr/bin/python3", "-c", flooder, socketPath, line.substr(0, line.size() - 1), "1"});
    // Waited for with the main loop turning: the call passes through it before it is refused.
    EXPECT_TRUE(waitFor([&] { return again.log().find("refused the rest of flood") != std::string::npos; }, 10s))
        << again.log();
    QTest::mouseClick(buttonOf(*next, "Cancel"), Qt::LeftButton);
    EXPECT_EQ(other.reply(), "The person did not allow this.");
    EXPECT_TRUE(stillThere("old"));
}

// The git helper a tool's shell runs asks the person; killed, it takes its question with it,
// nothing it could have been allowed is kept, and a tool's call that waited behind it comes up
// at once instead of waiting unseen until its caller gives up.
TEST_F(OutsideQuestionsApp, AGitHelperThatIsKilledTakesItsQuestionAndNothingIsKept)
{
    startDemo();
    oldClient();
    const auto accounts = app->services.accountsService;
    ASSERT_TRUE(accounts && accounts->isRunning());
    core::AccountDraft login;
    login.service = "github";
    login.label = "work github";
    login.host = "github.com";
    login.newSecret = core::AccountSecret{.token = "ghp_NotForTheAiTool0123456789abcdefghij"};
    app->workspace.get()->saveAccount(login);
    ASSERT_EQ(direct("open_session", R"({"local":true})").rfind("Opened session s1", 0), 0u);
    Prompts::setPresenter(nullptr);

    using core::ControlElevation::quote;
    const std::string out = (folder / "helper").string();
    const std::string helper = "printf 'protocol=https\\nhost=github.com\\n\\n' | OSTREL_GIT_CREDENTIAL_SOCKET="
        + quote(accounts->credentialSocketPath()) + " " + quote(OSTREL_EXECUTABLE) + " --git-credential get > "
        + quote(out) + " & echo $! > " + quote(out + ".pid");
    const auto startHelper = [&] {
        std::filesystem::remove(out + ".pid");
        const std::string command = JSON(helper).text();
        EXPECT_EQ(direct("run_command", R"({"session":"s1","command":)" + command + "}").rfind("exit code 0", 0), 0u);
        return std::stoi(fileText(out + ".pid"));
    };
    const std::string gitQuestion = "Let an AI tool use the work github login?";
    const pid_t first = startHelper();
    ASSERT_TRUE(oneUpAnd(0, 30s));
    EXPECT_EQ(headline(*shownQuestions().front()), gitQuestion);

    Waiting behind(socketPath, request("delete_client", R"({"client":"old"})", "claude-code"));
    ASSERT_TRUE(oneUpAnd(1));
    // The helper's own pipe writer goes too: the shell's job is the pipeline's last process.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !shownQuestions().empty() && headline(*shownQuestions().front()) != gitQuestion; }, 5s))
        << "the killed helper's question stayed up";
    EXPECT_EQ(headline(*shownQuestions().front()), "Let an AI tool delete old?");
    QTest::mouseClick(buttonOf(*shownQuestions().front(), "Cancel"), Qt::LeftButton);
    EXPECT_EQ(behind.reply(), "The person did not allow this.");

    // Asked again, the person is asked again: nothing of the killed helper's question was kept.
    startHelper();
    ASSERT_TRUE(oneUpAnd(0, 30s));
    EXPECT_EQ(headline(*shownQuestions().front()), gitQuestion);
    QTest::mouseClick(buttonOf(*shownQuestions().front(), "Cancel"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return shownQuestions().empty(); }));
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "credential.use"), 0u);
}

// Two programs keep every place of the socket with connections that send nothing or only a
// first byte, connecting again the moment one is let go, and a flood of hundreds more comes on
// top: an AI tool through the real `ostrel --mcp` is still served. Sixty-four silent
// connections once made every tool "too many requests at once" for as long as they came back.
TEST_F(OutsideQuestionsApp, SilentConnectionsKeepNoToolOut)
{
    startDemo();
    testsupport::SilentCallers silent(socketPath, core::ControlBridge::MaxPerPeer);
    testsupport::SilentCallers dripping(socketPath, core::ControlBridge::MaxPerPeer,
                                        testsupport::SilentCallers::Send::FirstByte);
    std::vector<std::unique_ptr<testsupport::SilentCallers>> more;
    for (int i = 0; i < 8; ++i)
        more.push_back(std::make_unique<testsupport::SilentCallers>(socketPath, 64));
    ASSERT_TRUE(silent.holdingAll()) << silent.log();
    ASSERT_TRUE(dripping.holdingAll()) << dripping.log();

    const auto result = driveMcp(
        R"([{"op":"call","name":"list_clients","arguments":{}},{"op":"call","name":"list_clients","arguments":{}}])",
        {{"OSTREL_CONTROL_SOCKET", socketPath}});
    ASSERT_EQ(result.lines.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        const auto line = JSON::parse(result.lines[i]).value_or(JSON());
        EXPECT_FALSE(line["result"]["isError"].isTrue()) << result.lines[i];
        EXPECT_TRUE(line["result"]["content"][0]["text"].str().has_value()) << result.lines[i];
    }
}

// The name a tool gives itself is its claim: cut to 64 characters on one line and cleaned as
// every outside name is, however long it came (1 MiB once went into the audit whole). Beside
// it every entry names the program the kernel saw: the caller's own executable on the socket,
// and through `ostrel --mcp` the program that started the helper, whatever name it gave.
TEST_F(OutsideQuestionsApp, TheNameAToolClaimsIsBoundedAndTheAuditNamesItsProgram)
{
    startDemo();
    const std::string huge = "claude-code\u202e\n" + std::string(1 << 20, 'x');
    const size_t before = app->workspace.get()->auditEntries().size();
    Waiting raw(socketPath, request("search_history", "{}", huge));
    ASSERT_TRUE(raw.reply());
    const auto entries = app->workspace.get()->auditEntries();
    ASSERT_GT(entries.size(), before);
    const auto agent = core::AuditFilter::prop(entries.back(), "agent").value_or("");
    EXPECT_EQ(views::q(agent).size(), 64) << agent.size();
    EXPECT_EQ(agent.rfind("claude-code\uFFFD x", 0), 0u) << agent.substr(0, 40);
    EXPECT_EQ(core::AuditFilter::prop(entries.back(), "program"), platform::ProcessFacts::ownExecutable());

    const auto node = testsupport::runCommand("readlink -f \"$(command -v node)\"");
    ASSERT_EQ(node.exitCode, 0);
    const auto result = driveMcp(R"([{"op":"call","name":"search_history","arguments":{}}])",
                                 {{"OSTREL_CONTROL_SOCKET", socketPath}, {"MCP_CLIENT_NAME", "claude-code"}});
    const auto after = app->workspace.get()->auditEntries();
    ASSERT_GT(after.size(), entries.size());
    EXPECT_EQ(core::AuditFilter::prop(after.back(), "agent"), std::optional<std::string>("claude-code"));
    EXPECT_EQ(core::AuditFilter::prop(after.back(), "program"),
              std::optional<std::string>(platform::Text::trimWhitespaceAndNewlines(node.output)));
}

} // namespace ostrel::app::test

namespace ostrel::app::test {

// An AI tool's connects to a saved client that asks for its password each time, on the real
// sshd: the sign-in questions they raise wait in the one queue as every outside question does.
// Twenty at once put one window up, its box hiding what is typed, with a bounded queue behind it
// and the rest refused by name; callers that hang up take their password questions with them
// and nothing connects; "Refuse the rest" ends the sign-in questions and what the tool asks
// next. Each connect once put up a modal window of its own, which stayed after its caller went.
TEST_F(OutsideQuestionsApp, AnAiToolsSignInQuestionsWaitInTheOneQueue)
{
    signIn();
    const auto& sshd = testsupport::Sshd::shared();
    core::ClientDraft draft;
    draft.name = "asks";
    draft.protocolName = "ssh";
    draft.host = sshd.host();
    draft.port = sshd.port();
    draft.username = testsupport::sshTestAccount().user;
    draft.options.auth = "ask";
    draft.options.shellIntegration = false;
    save(draft);
    Prompts::setPresenter(nullptr);
    const auto connect = [&] {
        return std::make_unique<Waiting>(socketPath, request("open_session", R"({"client":"asks"})", "caller"));
    };
    const auto up = [&]() -> AlertDialog* {
        const auto shown = shownQuestions();
        return shown.size() == 1 ? shown.front() : nullptr;
    };
    // The burst's one approval of the client comes first.
    std::vector<std::unique_ptr<Waiting>> callers;
    for (int i = 0; i < 20; ++i)
        callers.push_back(connect());
    ASSERT_TRUE(waitFor([&] { return up() && headline(*up()) == "Let an AI tool use asks?"; }, 10s));
    QTest::mouseClick(buttonOf(*up(), "Allow"), Qt::LeftButton);

    const size_t kept = 1 + core::QuestionQueue::MaxWaitingPerAsker;
    std::vector<std::optional<std::string>> replies(callers.size());
    ASSERT_TRUE(waitFor([&] {
        for (size_t i = 0; i < callers.size(); ++i)
            if (!replies[i])
                replies[i] = callers[i]->reply(1ms);
        return up() && headline(*up()) == "Sign in to asks" && app->questions->waiting() == kept - 1;
    }, 20s)) << app->questions->waiting() << " waiting; answered: " << [&] {
        std::string all;
        for (const auto& reply : replies)
            all += (reply ? *reply : std::string("-")) + " | ";
        return all;
    }();
    EXPECT_TRUE(oneUpAnd(kept - 1));
    auto* password = up();
    const auto boxes = password->findChildren<QLineEdit*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->echoMode(), QLineEdit::Password);
    EXPECT_NE(password->statusLine()->text().toStdString().find("Asked by caller"), std::string::npos);
    ASSERT_NE(buttonOf(*password, "Refuse the rest"), nullptr);
    // The eleven the queue had no room for were answered at once, and said why.
    std::vector<std::unique_ptr<Waiting>> waiting;
    std::vector<std::string> refused;
    for (size_t i = 0; i < callers.size(); ++i) {
        if (!replies[i])
            replies[i] = callers[i]->reply(200ms);
        if (replies[i])
            refused.push_back(*replies[i]);
        else
            waiting.push_back(std::move(callers[i]));
    }
    EXPECT_EQ(refused.size(), 20 - kept);
    for (const auto& reply : refused)
        EXPECT_NE(reply.find("8 questions from caller ("), std::string::npos) << reply;
    ASSERT_EQ(waiting.size(), kept);

    // They hang up with their password questions up or waiting: every one goes, nothing connects.
    boxes.front()->setText("typed, then left");
    for (auto& caller : waiting)
        caller->hangUp();
    EXPECT_TRUE(waitFor([&] { return shownQuestions().empty() && app->questions->waiting() == 0; }, 10s))
        << shownQuestions().size() << " questions still up, " << app->questions->waiting() << " waiting";
    EXPECT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 0; }, 10s));
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "session.connect"), 0u);

    // "Refuse the rest" covers the sign-in questions.
    std::vector<std::unique_ptr<Waiting>> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(connect());
    ASSERT_TRUE(waitFor([&] { return up() && headline(*up()) == "Sign in to asks" && app->questions->waiting() == 2; }, 20s));
    QTest::mouseClick(buttonOf(*up(), "Refuse the rest"), Qt::LeftButton);
    for (auto& caller : more)
        EXPECT_EQ(caller->reply(), "Cancelled.");
    EXPECT_TRUE(shownQuestions().empty());
    auto again = connect();
    const auto reply = again->reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("refused the rest of caller"), std::string::npos) << *reply;
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "session.connect"), 0u);
}

} // namespace ostrel::app::test
