#pragma once
// The one road by which a caller outside this process puts a question to the person: an AI
// tool's call, a process in an AI tool's shell at the git helper or the SSH agent, Claude Code's
// hook, a phone. One question is on screen at a time; the rest wait in order, and past either
// bound (all callers', one caller's) a question is refused at once with a sentence naming its
// caller. A question leaves the screen or the queue the moment its handle's closer runs (its
// caller hung up or was cancelled, a phone answered it) and then counts as refused, so nothing
// is kept of it. "Refuse the rest" refuses the caller's question on screen, the ones it has
// waiting and every one it asks until it has been quiet for a minute.
//
// Asked from any thread; the screen runs on the main thread, where the queue posts its work.
// One mutex guards the queue's state; it is never held while the screen or a caller's callback
// runs.

#include "OstrelAppCore/Control/PhoneRace.h"
#include "OstrelAppCore/Control/QuestionSpec.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

// A question that was not put to the person; what() is the sentence for the caller.
class QuestionRefused : public ostrel::Error {
public:
    using Error::Error;
};

enum class QuestionAnswer : uint8_t { Yes, No, RefuseRest };

// How a question ended for its caller: yes only for the confirming button, with the texts of
// the question's boxes then (none otherwise).
struct QuestionReply {
    bool yes = false;
    std::vector<std::string> texts;
    friend bool operator==(const QuestionReply&, const QuestionReply&) = default;
};

// Where the question the queue puts up is shown. Main thread only.
class QuestionScreen {
public:
    virtual ~QuestionScreen() = default;
    // Puts the question up, with the line about the questions waiting behind it (empty when
    // none wait). The person's answer goes to `answered` once, with the texts of the spec's
    // boxes, unless close() comes first; it may come before show() returns.
    using Answered = std::function<void(QuestionAnswer answer, std::vector<std::string> texts)>;
    virtual void show(const QuestionSpec& spec, const std::string& waiting, Answered answered) = 0;
    virtual void update(const std::string& waiting) = 0;
    // Takes the question on screen down unanswered.
    virtual void close() = 0;
};

class QuestionQueue : public std::enable_shared_from_this<QuestionQueue> {
public:
    static constexpr size_t MaxWaiting = 32;
    static constexpr size_t MaxWaitingPerAsker = 8;
    static constexpr std::chrono::seconds RefusedQuiet{60};
    static constexpr const char* refuseRest = "Refuse the rest";

    using Post = std::function<void(std::function<void()>)>;
    using Now = std::function<platform::Clock::time_point()>;

    // `post` empty: platform::MainQueue::post; `now` empty: the steady clock.
    static std::shared_ptr<QuestionQueue> make(std::shared_ptr<QuestionScreen> screen, Post post = {}, Now now = {});
    QuestionQueue(const QuestionQueue&) = delete;
    QuestionQueue& operator=(const QuestionQueue&) = delete;

    // The sentence a question of `asker` would be refused with now, if any: asked before a
    // question goes to the phones as well, so a flood reaches them no more than the screen.
    std::optional<std::string> refusal(const std::optional<QuestionAsker>& asker);
    // Waits in the queue, then on screen, until the person answers (true only for the confirm
    // button), the handle's closer runs, or the queue ends every question (false). Throws
    // QuestionRefused when the question is not put at all. Never on the main thread.
    bool ask(const QuestionSpec& spec, DialogHandle& handle);
    // The same, with the texts typed in the spec's boxes.
    QuestionReply reply(const QuestionSpec& spec, DialogHandle& handle);
    // The same for the main thread: `done` is told once, on the main thread; a refusal is no.
    void ask(const QuestionSpec& spec, std::function<void(bool yes)> done);
    // The same, with the texts; cancelling `hangUp` (the caller went) ends the question as
    // refused, wherever it stands.
    void reply(const QuestionSpec& spec, const platform::CancelToken& hangUp, std::function<void(QuestionReply)> done);

    // Every question on screen and waiting ends as refused (a sign-out); later ones are asked.
    void refuseAll();
    // The same, and every later question is refused at once (the application is quitting).
    void close();

    // Questions waiting behind the one on screen.
    size_t waiting();

    struct Entry;

private:
    QuestionQueue(std::shared_ptr<QuestionScreen> screen, Post post, Now now);
    // Under the lock: throws QuestionRefused unless a question of `asker` may wait now.
    void admit(const QuestionAsker& asker);
    std::optional<std::string> refusalLocked(const QuestionAsker& asker);
    std::shared_ptr<Entry> enter(const QuestionSpec& spec);
    void settle(const std::shared_ptr<Entry>& entry, bool yes, std::vector<std::string> texts = {});
    void answered(const std::shared_ptr<Entry>& entry, QuestionAnswer answer, std::vector<std::string> texts);
    void endAll(bool closing);
    void schedule();
    void pump();
    void step();
    std::string waitingLine() const;

    const std::shared_ptr<QuestionScreen> m_screen;
    const Post m_post;
    const Now m_now;

    std::mutex m_mutex;                             // guards the members below
    std::condition_variable m_settled;              // an entry got its outcome
    std::deque<std::shared_ptr<Entry>> m_waiting;
    std::shared_ptr<Entry> m_shown;                 // the question on screen, until the screen takes it down
    std::map<std::string, platform::Clock::time_point> m_refusedUntil;   // askers refused for the rest, by key
    bool m_closed = false;
    bool m_scheduled = false;                       // a pump is posted and has not run yet

    // Main thread only.
    bool m_pumping = false;
    bool m_pumpAgain = false;
    std::shared_ptr<Entry> m_onScreen;              // what the screen shows, as it was told
    std::string m_line;                             // the waiting line the screen shows
};

} // namespace ostrel::core
