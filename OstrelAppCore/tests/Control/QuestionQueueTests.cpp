// The one queue of outside callers' questions, over a screen that records what it was told and
// a clock the test moves; the callers wait on threads of their own, as the real ones do.
#include "OstrelAppCore/Control/QuestionQueue.h"

#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <map>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;
using namespace std::chrono_literals;

namespace {

class RecordedScreen : public QuestionScreen {
public:
    void show(const QuestionSpec& spec, const std::string& waiting, Answered answered) override
    {
        shown.push_back(spec.title);
        line = waiting;
        m_answered = std::move(answered);
    }
    void update(const std::string& waiting) override { line = waiting; }
    void close() override
    {
        closed.push_back(shown.back());
        m_answered = nullptr;
    }
    void answer(QuestionAnswer answer, std::vector<std::string> texts = {})
    {
        std::exchange(m_answered, nullptr)(answer, std::move(texts));
    }
    bool up() const { return m_answered != nullptr; }

    std::vector<std::string> shown;
    std::vector<std::string> closed;
    std::string line;

private:
    Answered m_answered;
};

// A caller waiting on its own thread; its handle's closer is what its hang-up runs.
struct Caller {
    Caller(QuestionQueue& queue, QuestionSpec spec, std::shared_ptr<DialogHandle> given = std::make_shared<DialogHandle>())
        : handle(std::move(given)),
          result(std::async(std::launch::async, [&queue, spec, handle = handle]() -> std::string {
              try {
                  return queue.ask(spec, *handle) ? "yes" : "no";
              } catch (const QuestionRefused& refused) {
                  return refused.what();
              }
          }))
    {
    }
    std::string outcome()
    {
        const bool ended = platform::MainQueue::runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s);
        if (!ended)
            handle->closeLocal();   // frees the caller, so a failure ends the test
        EXPECT_TRUE(ended) << "the caller is still waiting";
        return result.get();
    }
    std::shared_ptr<DialogHandle> handle;
    std::future<std::string> result;
};

QuestionSpec question(std::string title, std::string asker)
{
    QuestionSpec spec{std::move(title), "", "Allow"};
    spec.asker = QuestionAsker{asker, asker};
    return spec;
}

struct Fixture {
    // Frees every caller still waiting, so a failed test ends.
    ~Fixture() { queue->close(); }

    std::shared_ptr<RecordedScreen> screen = std::make_shared<RecordedScreen>();
    platform::Clock::time_point now = platform::Clock::now();
    std::shared_ptr<QuestionQueue> queue = QuestionQueue::make(screen, {}, [this] { return now; });
    std::list<Caller> callers;

    Caller& ask(std::string title, std::string asker)
    {
        return callers.emplace_back(*queue, question(std::move(title), std::move(asker)));
    }
    // Runs the main queue until the screen shows `count` questions and `waiting` wait.
    bool settles(size_t count, size_t waiting)
    {
        return platform::MainQueue::runUntil(
            [&] { return screen->shown.size() == count && queue->waiting() == waiting; }, 10s);
    }
};

} // namespace

TEST(QuestionQueue, OneQuestionIsUpTheRestWaitInOrderAndTheLineSaysWho)
{
    Fixture f;
    auto& first = f.ask("one", "claude-code");
    ASSERT_TRUE(f.settles(1, 0));
    f.ask("two", "claude-code");
    ASSERT_TRUE(f.settles(1, 1));
    auto& third = f.ask("three", "python3");
    ASSERT_TRUE(f.settles(1, 2));
    EXPECT_TRUE(platform::MainQueue::runUntil(
        [&] { return f.screen->line == "2 more questions are waiting: 1 from claude-code, 1 from python3."; }, 10s))
        << f.screen->line;

    f.screen->answer(QuestionAnswer::Yes);
    EXPECT_EQ(first.outcome(), "yes");
    ASSERT_TRUE(f.settles(2, 1));
    EXPECT_EQ(f.screen->shown, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(f.screen->line, "1 more question is waiting: 1 from python3.");
    f.screen->answer(QuestionAnswer::No);
    ASSERT_TRUE(f.settles(3, 0));
    EXPECT_EQ(f.screen->line, "");
    third.handle->closeLocal();
    EXPECT_EQ(third.outcome(), "no");
    EXPECT_TRUE(f.screen->closed == std::vector<std::string>{"three"}) << "the question of a caller that went stayed up";
}

// A caller that hangs up takes its question with it at once, whether it is up or waiting, and
// its question counts as refused; the next one comes up in its place.
TEST(QuestionQueue, ACallerThatGoesTakesItsQuestionWithIt)
{
    Fixture f;
    auto& up = f.ask("up", "git");
    ASSERT_TRUE(f.settles(1, 0));
    auto& waiting = f.ask("waiting", "git");
    ASSERT_TRUE(f.settles(1, 1));
    auto& behind = f.ask("behind", "claude-code");
    ASSERT_TRUE(f.settles(1, 2));

    waiting.handle->closeLocal();
    EXPECT_EQ(waiting.outcome(), "no");
    ASSERT_TRUE(f.settles(1, 1));
    up.handle->closeLocal();
    EXPECT_EQ(up.outcome(), "no");
    ASSERT_TRUE(f.settles(2, 0));
    EXPECT_EQ(f.screen->closed, std::vector<std::string>{"up"});
    EXPECT_EQ(f.screen->shown.back(), "behind");
    EXPECT_TRUE(f.screen->up());
    f.screen->answer(QuestionAnswer::Yes);
    EXPECT_EQ(behind.outcome(), "yes");

    // A handle whose other side had answered already (a phone) puts nothing up.
    const auto answered = std::make_shared<DialogHandle>();
    answered->phoneAnswered({true});
    Caller late(*f.queue, question("late", "phone"), answered);
    EXPECT_EQ(late.outcome(), "no");
    EXPECT_EQ(f.screen->shown.size(), 2u);
}

// Past either bound a question is refused at once, by a sentence that names its caller, and
// the queue holds no more than its bounds whoever asks.
TEST(QuestionQueue, PastItsBoundsAQuestionIsRefusedByName)
{
    Fixture f;
    f.ask("up", "flood");
    ASSERT_TRUE(f.settles(1, 0));
    for (size_t i = 0; i < QuestionQueue::MaxWaitingPerAsker; ++i)
        f.ask("flood " + std::to_string(i), "flood");
    ASSERT_TRUE(f.settles(1, QuestionQueue::MaxWaitingPerAsker));
    auto& past = f.ask("one too many", "flood");
    EXPECT_EQ(past.outcome(), "Ostrel didn't ask the person: 8 questions from flood are already waiting for them. "
                              "Ask again once they have answered.");
    EXPECT_EQ(f.queue->refusal(QuestionAsker{"other", "other"}), std::nullopt);

    // Many callers fill the whole queue; the next is refused whoever it is.
    for (size_t i = 0; f.queue->waiting() < QuestionQueue::MaxWaiting; ++i) {
        f.ask("many", "caller " + std::to_string(i));
        platform::MainQueue::runUntil([&] { return f.queue->waiting() > QuestionQueue::MaxWaitingPerAsker + i; }, 10s);
    }
    auto& full = f.ask("full", "newcomer");
    EXPECT_EQ(full.outcome(), "Ostrel didn't ask the person: 32 questions are already waiting for them. "
                              "Ask again once they have answered.");
    EXPECT_EQ(f.queue->waiting(), QuestionQueue::MaxWaiting);
    EXPECT_EQ(f.screen->shown.size(), 1u);

    f.queue->refuseAll();
    for (auto& caller : f.callers) {
        if (caller.result.valid()) {
            EXPECT_NE(caller.outcome(), "yes");
        }
    }
    EXPECT_TRUE(f.settles(1, 0));
    EXPECT_FALSE(f.screen->up());
}

// The question on screen that was just answered holds no caller's place: callers that ask
// before the window has turned to the next question are counted as they will stand then, one
// up and the rest waiting.
TEST(QuestionQueue, AnAnsweredQuestionHoldsNoPlaceBeforeTheNextGoesUp)
{
    Fixture f;
    f.ask("approval", "tool");
    ASSERT_TRUE(f.settles(1, 0));
    f.screen->answer(QuestionAnswer::Yes);
    // The main queue does not turn here, so the answered question is still the one shown.
    std::vector<Caller*> asked;
    for (size_t i = 0; i <= QuestionQueue::MaxWaitingPerAsker; ++i) {
        asked.push_back(&f.ask("password " + std::to_string(i), "tool"));
        const auto deadline = platform::Clock::now() + 10s;
        while (f.queue->waiting() < i + 1 && asked.back()->result.wait_for(0s) != std::future_status::ready
               && platform::Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(f.queue->waiting(), i + 1) << "password " << i << " was refused: " << asked.back()->outcome();
    }
    auto& past = f.ask("one too many", "tool");
    EXPECT_EQ(past.outcome(), "Ostrel didn't ask the person: 8 questions from tool are already waiting for them. "
                              "Ask again once they have answered.");
    ASSERT_TRUE(f.settles(2, QuestionQueue::MaxWaitingPerAsker));
    EXPECT_EQ(f.screen->shown.back(), "password 0");
}

// "Refuse the rest" refuses the caller's question on screen and those it has waiting, and
// every one it asks until it has asked nothing for a minute; another caller's stay.
TEST(QuestionQueue, RefuseTheRestHoldsForACallerUntilItIsQuiet)
{
    Fixture f;
    auto& up = f.ask("up", "flood");
    ASSERT_TRUE(f.settles(1, 0));
    auto& again = f.ask("again", "flood");
    ASSERT_TRUE(f.settles(1, 1));
    auto& other = f.ask("other", "claude-code");
    ASSERT_TRUE(f.settles(1, 2));
    f.screen->answer(QuestionAnswer::RefuseRest);
    EXPECT_EQ(up.outcome(), "no");
    EXPECT_EQ(again.outcome(), "no");
    ASSERT_TRUE(f.settles(2, 0));
    EXPECT_EQ(f.screen->shown.back(), "other");

    const std::string refused = "The person refused the rest of flood's questions, so Ostrel didn't ask them. "
                                "Ask again after a minute without questions.";
    f.now += 50s;
    EXPECT_EQ(f.ask("at 50 s", "flood").outcome(), refused);
    f.now += 50s;   // a minute since it last asked is still to come
    EXPECT_EQ(f.ask("at 100 s", "flood").outcome(), refused);
    f.now += 61s;
    EXPECT_EQ(f.queue->refusal(QuestionAsker{"flood", "flood"}), std::nullopt);

    f.screen->answer(QuestionAnswer::Yes);
    EXPECT_EQ(other.outcome(), "yes");
    f.queue->close();
    EXPECT_EQ(f.ask("after the quit", "claude-code").outcome(), "Ostrel is quitting, so it can't ask the person now.");
}

// The main thread's form answers through its callback, a refusal as no.
TEST(QuestionQueue, TheMainThreadsFormAnswersThroughItsCallback)
{
    Fixture f;
    std::vector<bool> told;
    f.queue->ask(question("phone", "Pixel"), [&](bool yes) { told.push_back(yes); });
    ASSERT_TRUE(f.settles(1, 0));
    f.screen->answer(QuestionAnswer::Yes);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return told.size() == 1; }, 10s));
    f.queue->close();
    f.queue->ask(question("phone", "Pixel"), [&](bool yes) { told.push_back(yes); });
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return told.size() == 2; }, 10s));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

// The main thread's form with a hang-up watch: the typed texts come back with a yes only, and a
// caller that goes takes its question down, up or waiting, as refused.
TEST(QuestionQueue, AMainThreadQuestionWithBoxesGoesWithItsCaller)
{
    Fixture f;
    platform::CancelSource upGoes, waitingGoes;
    std::map<std::string, QuestionReply> told;
    auto spec = question("password", "tool");
    spec.fields = {{"", true}};
    for (const auto& [title, source] : {std::pair{"password", &upGoes}, std::pair{"second", &waitingGoes},
                                        std::pair{"third", &waitingGoes}, std::pair{"fourth", &upGoes}}) {
        spec.title = title;
        f.queue->reply(spec, source->token(), [&told, name = std::string(title)](QuestionReply given) {
            told[name] = std::move(given);
        });
    }
    ASSERT_TRUE(f.settles(1, 3));
    f.screen->answer(QuestionAnswer::Yes, {"hunter2"});
    ASSERT_TRUE(f.settles(2, 2));
    waitingGoes.cancel();   // "second" is up now, "third" waits: both go
    ASSERT_TRUE(f.settles(3, 0));
    EXPECT_EQ(f.screen->closed, (std::vector<std::string>{"second"}));
    f.screen->answer(QuestionAnswer::No, {"typed, then refused"});
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return told.size() == 4; }, 10s));
    EXPECT_EQ(told, (std::map<std::string, QuestionReply>{
                        {"password", {true, {"hunter2"}}}, {"second", {}}, {"third", {}}, {"fourth", {}}}));
    // A caller gone before it asks puts nothing up.
    const auto shown = f.screen->shown.size();
    bool refused = false;
    upGoes.cancel();
    f.queue->reply(spec, upGoes.token(), [&](const QuestionReply& given) { refused = !given.yes; });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return refused; }, 10s));
    platform::MainQueue::drain();
    EXPECT_EQ(f.screen->shown.size(), shown);
}
