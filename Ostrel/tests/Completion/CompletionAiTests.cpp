// The AI inline suggestion and command writing, with the assistant's hooks played by the test:
// what is sent (system text, slot, screen, request), the answers' cleaning, the time limit and
// its cancellation, and the prompts of command writing.

#include "CompletionFixture.h"

#include "Ostrel/UI/Prompts.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using Key = CompletionKey::Key;

namespace {

struct Call {
    std::string system, slot;
    std::optional<std::string> screen;
    std::string request;
};

// The assistant's two hooks, scripted: each call is kept, answered after `delay` (ended early
// by cancellation) with `answer`, or failed with `failure`.
struct FakeAssistant {
    std::mutex lock;
    std::vector<Call> calls;
    std::optional<std::string> answer;
    std::optional<std::string> failure;
    std::chrono::milliseconds delay{0};
    std::atomic<bool> hasModel{true};
    std::atomic<int> cancelled{0};

    void install(AppState& app)
    {
        app.terminal().aiComplete = [this](const std::string& system, const std::string& slot,
                                           const std::optional<std::string>& screen,
                                           const TerminalHooks::AiRequestBuilder& build,
                                           const platform::CancelToken& cancel) -> std::optional<std::string> {
            {
                std::lock_guard guard(lock);
                calls.push_back({system, slot, screen, build(screen)});
            }
            if (delay.count() && cancel.waitFor(delay)) {
                ++cancelled;
                throw CancelledError("cancelled");
            }
            std::lock_guard guard(lock);
            if (failure)
                throw std::runtime_error(*failure);
            return answer;
        };
        app.terminal().aiHasModel = [this](const std::string&) { return hasModel.load(); };
    }
    size_t count()
    {
        std::lock_guard guard(lock);
        return calls.size();
    }
    Call last()
    {
        std::lock_guard guard(lock);
        return calls.back();
    }
};

class ScriptedAlerts final : public AlertPresenter {
public:
    std::vector<size_t> buttons;   // one per alert, in order; 0 when run out
    std::vector<std::string> texts;
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        AlertAnswer answer;
        answer.button = shown.size() <= buttons.size() ? buttons[shown.size() - 1] : 0;
        answer.texts = texts;
        answer.texts.resize(alert.fields.size());
        return answer;
    }
};

class KeptFailures final : public FailureReports {
public:
    std::vector<std::string> titles;
    std::optional<std::string> record(const std::string& title, const std::exception& error,
                                      std::chrono::system_clock::time_point) override
    {
        titles.push_back(title);
        return std::string(error.what());
    }
    void closed() override {}
};

struct AiFixture {
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<KeptFailures> failures = std::make_shared<KeptFailures>();
    std::shared_ptr<AppState> app;
    FakeAssistant assistant;
    std::unique_ptr<ControllerFixture> f;

    explicit AiFixture(std::optional<std::string> protocol = "ssh", std::chrono::milliseconds limit = 6000ms)
    {
        qtApp();
        Prompts::setPresenter(alerts);
        Prompts::setFailureReports(failures);
        app = AppState::make({"ostrel", "--demo"});
        assistant.install(*app);
        f = std::make_unique<ControllerFixture>(protocol, app, limit);
    }
    ~AiFixture()
    {
        f.reset();
        Prompts::setPresenter(nullptr);
        Prompts::setFailureReports(nullptr);
    }
    // Types the line and lets the pause pass; the ghost text once the answer has come back.
    std::string pauseAfter(const std::string& line)
    {
        const size_t before = assistant.count();
        f->type(line);
        f->timers->advance(650ms);
        waitFor([&] { return assistant.count() > before && !f->surface->ghost.empty(); }, 3s);
        return f->surface->ghost;
    }
};

} // namespace

TEST(AiInlineSuggestion, AsksOnceAfterThePauseAndShowsTheRest)
{
    AiFixture a;
    auto& f = *a.f;
    const auto id = complete::fromUtf8(f.tab->clientId->description());
    f.history->add(u"docker login -p 'sk-abcdefghijklmnop1234xyz'", id, 0);
    f.history->add(u"git push", std::optional<complete::Text>(u"another-host"), 0);
    a.assistant.answer = "git commit --amend";
    EXPECT_EQ(a.pauseAfter("git c"), "ommit --amend");
    ASSERT_EQ(a.assistant.count(), 1u);
    const Call call = a.assistant.last();
    EXPECT_EQ(call.slot, "inline");
    EXPECT_EQ(call.system,
              "You complete shell command lines. Reply with ONLY the text that should follow what the user has "
              "typed, on one line: no explanation, no quotes, no code fence. If nothing sensible follows, reply "
              "with an empty line.");
    EXPECT_EQ(call.screen, f.surface->recent);
    // Only this client's commands, redacted; then the screen and the typed line.
    EXPECT_EQ(call.request, "Shell: POSIX sh/bash/zsh\nRecent commands:\ndocker login -p '[key removed]'\nScreen:\n"
                                + f.surface->recent + "\nTyped so far (complete this):\ngit c");

    // Right takes it: the rest is written and the tracker holds the whole line.
    const size_t before = f.written().size();
    EXPECT_TRUE(f.key(Key::right));
    EXPECT_EQ(f.written().substr(before), "ommit --amend");
    EXPECT_EQ(f.tab->prompt.line, "git commit --amend");
    EXPECT_EQ(f.surface->ghost, "");
}

// A shell that echoes later than the pause (a busy machine, a distant host): the suggestion is
// asked once the echo shows the line, not never.
TEST(AiInlineSuggestion, AsksOnceALateEchoShowsTheLine)
{
    AiFixture a;
    a.assistant.answer = "git commit --amend";
    std::string echoed;
    a.f->surface->row = [&] { return "$ " + echoed; };
    a.f->type("git c");
    a.f->timers->advance(650ms);
    waitFor([] { return false; }, 50ms);
    EXPECT_EQ(a.assistant.count(), 0u) << "the screen does not show the line yet";
    echoed = "git c";
    std::thread([s = a.f->session] { s->output("git c"); }).join();
    ASSERT_TRUE(waitFor([&] { return !a.f->surface->ghost.empty(); }, 3s));
    EXPECT_EQ(a.f->surface->ghost, "ommit --amend");
    EXPECT_EQ(a.assistant.count(), 1u);
}

TEST(AiInlineSuggestion, WhenItIsNotAsked)
{
    {
        AiFixture a;
        a.f->type("ls");   // fewer than four characters
        a.f->timers->advance(650ms);
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(a.assistant.count(), 0u);
        // A history row on offer: a whole command is already there.
        a.f->history->add(u"ls -la /var/log", std::nullopt, 0);
        a.f->type(" -l");
        a.f->timers->advance(70ms);
        ASSERT_TRUE(a.f->surface->visible);
        a.f->timers->advance(580ms);
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(a.assistant.count(), 0u);
    }
    {
        AiFixture a(std::nullopt);   // a local tab without a client
        a.f->type("git c");
        a.f->timers->advance(650ms);
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(a.assistant.count(), 0u);
        EXPECT_FALSE(a.f->controller->aiAllowed());
    }
    {
        AiFixture a;
        a.f->tab->client->aiAllowed = false;
        EXPECT_FALSE(a.f->controller->aiAllowed());
        a.assistant.hasModel = false;
        a.f->tab->client->aiAllowed = true;
        a.f->type("git c");
        a.f->timers->advance(650ms);
        waitFor([] { return false; }, 100ms);
        EXPECT_EQ(a.assistant.count(), 0u);   // no model for the slot
    }
}

TEST(AiInlineSuggestion, SlowAndStaleAnswersShowNothing)
{
    AiFixture a("ssh", 150ms);
    a.assistant.answer = "git commit";
    a.assistant.delay = 10s;   // until cancelled
    a.f->type("git c");
    a.f->timers->advance(650ms);
    ASSERT_TRUE(waitFor([&] { return a.assistant.cancelled == 1; }));
    waitFor([] { return false; }, 50ms);
    EXPECT_EQ(a.f->surface->ghost, "");

    // A change of the line cancels the request under way.
    a.assistant.delay = 10s;
    a.f->type("o");
    a.f->timers->advance(650ms);
    ASSERT_TRUE(waitFor([&] { return a.assistant.count() == 2; }));
    a.f->type("m");
    ASSERT_TRUE(waitFor([&] { return a.assistant.cancelled == 2; }));
    EXPECT_EQ(a.f->surface->ghost, "");
}

TEST(AiInlineSuggestion, CleaningTheAnswer)
{
    struct Case { const char* answer; const char* line; std::optional<std::string> ghost; };
    const std::string long201(201, 'a');
    const Case cases[] = {
        {"git status", "git st", "atus"},
        {" --all", "git add", " --all"},
        {"```\nstatus", "git st", std::nullopt},
        {"`status`", "git ", "status"},
        {"status\r\nmore", "git ", "status"},
        {"   ", "git ", std::nullopt},
        {"x\x1b[31mred", "git ", std::nullopt},
        {"a\tb", "git ", std::nullopt},
        {"\xc2\x85x", "git ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(CompletionController::cleanGhost(c.answer, c.line), c.ghost);
    }
    EXPECT_EQ(CompletionController::cleanGhost(long201, "git "), std::nullopt);
    EXPECT_EQ(CompletionController::cleanGhost(std::string(200, 'a'), "git "), std::string(200, 'a'));

    struct Command { std::optional<std::string> answer; const char* command; };
    const Command commands[] = {
        {"```bash\ngit log --oneline\n```", "git log --oneline"},
        {"`df -h`", "df -h"},
        {"\n  \n```\n```", ""},
        {std::nullopt, ""},
        {"  ls -la  \r\nsecond", "ls -la"},
        {"echo hi\x07", ""},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.answer.value_or("(none)"));
        EXPECT_EQ(CompletionController::cleanCommand(c.answer), c.command);
    }
}

TEST(AiCommandWriting, PutsTheCommandOnThePromptWithoutRunningIt)
{
    AiFixture a;
    auto& f = *a.f;
    a.alerts->texts = {"show the last commits"};
    a.assistant.answer = "```bash\ngit log --oneline\n```";
    const size_t before = f.written().size();
    EXPECT_TRUE(f.key(Key::letterI, true));
    ASSERT_TRUE(waitFor([&] { return f.written().size() > before; }));
    EXPECT_EQ(f.written().substr(before), "git log --oneline");
    EXPECT_EQ(f.tab->prompt.line, "git log --oneline");
    ASSERT_EQ(a.alerts->shown.size(), 1u);
    EXPECT_EQ(a.alerts->shown[0].messageText, "Describe what you want");
    EXPECT_EQ(a.alerts->shown[0].buttons.front(), "Write the command");
    const Call call = a.assistant.last();
    EXPECT_EQ(call.slot, "chat");
    EXPECT_EQ(call.system, "You write one shell command for the user's request. Reply with ONLY the command on a "
                           "single line: no explanation, no code fence. Prefer the safest form that does the job.");
    EXPECT_EQ(call.request, "Shell: POSIX sh/bash/zsh\nScreen:\n" + f.surface->recent + "\nRequest: show the last commits");
}

TEST(AiCommandWriting, AlertsAndTheDangerQuestion)
{
    {
        // A dangerous command asks first; Cancel puts nothing on the prompt.
        AiFixture a;
        a.alerts->texts = {"clean everything"};
        a.alerts->buttons = {0, 1};
        a.assistant.answer = "rm -rf /";
        const std::string before = a.f->written();
        EXPECT_TRUE(a.f->key(Key::letterI, true));
        ASSERT_TRUE(waitFor([&] { return a.alerts->shown.size() == 2; }));
        EXPECT_EQ(a.alerts->shown[1].messageText, "Check this command");
        EXPECT_TRUE(a.alerts->shown[1].informativeText.starts_with("rm -rf /\n\n"));
        EXPECT_TRUE(a.alerts->shown[1].informativeText.ends_with(
            "\n\nPut it on the prompt anyway? It still won't run until you press Return."));
        EXPECT_EQ(a.alerts->shown[1].buttons.front(), "Put it on the prompt");
        EXPECT_EQ(a.alerts->shown[1].firstIsDestructive, Destructive::Yes);
        waitFor([] { return false; }, 50ms);
        EXPECT_EQ(a.f->written(), before);
    }
    struct Case {
        const char* name;
        std::function<void(AiFixture&)> setUp;
        std::string informs;
    };
    const Case cases[] = {
        {"no assistant", [](AiFixture& a) { a.app->terminal().aiComplete = nullptr; },
         "Set up a model first (AI models in the sidebar)."},
        {"no chat model", [](AiFixture& a) { a.assistant.hasModel = false; },
         "Set up a model first (AI models in the sidebar)."},
        {"only fences", [](AiFixture& a) { a.assistant.answer = "```\n\n```"; },
         "The model didn't return a command. Try describing it differently."},
        {"a control character", [](AiFixture& a) { a.assistant.answer = "ls\x1b[2J"; },
         "The model didn't return a command. Try describing it differently."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiFixture a;
        a.alerts->texts = {"list files"};
        c.setUp(a);
        EXPECT_TRUE(a.f->key(Key::letterI, true));
        ASSERT_TRUE(waitFor([&] {
            return !a.alerts->shown.empty() && a.alerts->shown.back().informativeText == c.informs;
        }));
        EXPECT_EQ(a.alerts->shown.back().messageText, "Ostrel");
    }
    {
        // A failing request is reported; a tab without a client sends no screen.
        AiFixture a(std::nullopt);
        a.alerts->texts = {"list files"};
        a.assistant.failure = "The provider refused the request.";
        EXPECT_TRUE(a.f->key(Key::letterI, true));
        ASSERT_TRUE(waitFor([&] { return !a.failures->titles.empty(); }));
        EXPECT_EQ(a.failures->titles.front(), "Couldn't finish that");
        EXPECT_EQ(a.assistant.last().screen, std::nullopt);
        EXPECT_EQ(a.assistant.last().request, "Shell: POSIX sh/bash/zsh\nRequest: list files");
    }
}
