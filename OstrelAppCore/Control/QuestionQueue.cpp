#include "OstrelAppCore/Control/QuestionQueue.h"

#include "OstrelPlatform/MainQueue.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace {

// Questions that name no caller share one place.
const QuestionAsker Anonymous{"", "a program on this computer"};

constexpr size_t NamesInLine = 3;

std::string questions(size_t count)
{
    return std::to_string(count) + (count == 1 ? " question" : " questions");
}

} // namespace

struct QuestionQueue::Entry {
    QuestionSpec spec;
    QuestionAsker asker;
    std::function<void(QuestionReply)> done;    // the main thread's form; empty for a waiting caller
    std::optional<bool> outcome;
    std::vector<std::string> texts;             // the boxes' texts, with a yes
};

std::shared_ptr<QuestionQueue> QuestionQueue::make(std::shared_ptr<QuestionScreen> screen, Post post, Now now)
{
    return std::shared_ptr<QuestionQueue>(new QuestionQueue(std::move(screen), std::move(post), std::move(now)));
}

QuestionQueue::QuestionQueue(std::shared_ptr<QuestionScreen> screen, Post post, Now now)
    : m_screen(std::move(screen)),
      m_post(post ? std::move(post) : Post([](std::function<void()> work) { platform::MainQueue::post(std::move(work)); })),
      m_now(now ? std::move(now) : Now([] { return platform::Clock::now(); }))
{
}

std::optional<std::string> QuestionQueue::refusal(const std::optional<QuestionAsker>& asker)
{
    std::lock_guard lock(m_mutex);
    return refusalLocked(asker.value_or(Anonymous));
}

std::optional<std::string> QuestionQueue::refusalLocked(const QuestionAsker& asker)
{
    if (m_closed)
        return std::string("Ostrel is quitting, so it can't ask the person now.");
    const auto now = m_now();
    if (const auto refused = m_refusedUntil.find(asker.key); refused != m_refusedUntil.end()) {
        if (now < refused->second)
            return "The person refused the rest of " + asker.name + "'s questions, so Ostrel didn't ask them. "
                + "Ask again after a minute without questions.";
        m_refusedUntil.erase(refused);
    }
    // A question answered on screen goes at the next step, when the first waiting one takes its
    // place: that one waits no more, however soon the next caller asks.
    const bool nextGoesUp = (!m_shown || m_shown->outcome) && !m_waiting.empty();
    const size_t waiting = m_waiting.size() - (nextGoesUp ? 1 : 0);
    if (waiting >= MaxWaiting)
        return "Ostrel didn't ask the person: " + questions(waiting)
            + " are already waiting for them. Ask again once they have answered.";
    auto mine = static_cast<size_t>(std::count_if(m_waiting.begin(), m_waiting.end(),
                                                  [&](const auto& entry) { return entry->asker.key == asker.key; }));
    if (nextGoesUp && m_waiting.front()->asker.key == asker.key)
        --mine;
    if (mine >= MaxWaitingPerAsker)
        return "Ostrel didn't ask the person: " + questions(mine) + " from " + asker.name
            + " are already waiting for them. Ask again once they have answered.";
    return std::nullopt;
}

void QuestionQueue::admit(const QuestionAsker& asker)
{
    if (const auto refused = refusalLocked(asker)) {
        // A caller that goes on asking after "Refuse the rest" stays refused until it is quiet.
        if (const auto until = m_refusedUntil.find(asker.key); until != m_refusedUntil.end())
            until->second = m_now() + RefusedQuiet;
        throw QuestionRefused(*refused);
    }
}

std::shared_ptr<QuestionQueue::Entry> QuestionQueue::enter(const QuestionSpec& spec)
{
    auto entry = std::make_shared<Entry>();
    entry->spec = spec;
    entry->asker = spec.asker.value_or(Anonymous);
    std::lock_guard lock(m_mutex);
    admit(entry->asker);
    m_waiting.push_back(entry);
    return entry;
}

bool QuestionQueue::ask(const QuestionSpec& spec, DialogHandle& handle)
{
    return reply(spec, handle).yes;
}

QuestionReply QuestionQueue::reply(const QuestionSpec& spec, DialogHandle& handle)
{
    if (platform::MainQueue::isMainThread())
        throw std::logic_error("A question waits for its answer off the main thread");
    const auto entry = enter(spec);
    const std::weak_ptr<QuestionQueue> weak = weak_from_this();
    if (!handle.install([weak, entry] {
            if (const auto self = weak.lock())
                self->settle(entry, false);
        })) {
        settle(entry, false);
        return {};
    }
    schedule();
    std::unique_lock lock(m_mutex);
    m_settled.wait(lock, [&] { return entry->outcome.has_value(); });
    return {*entry->outcome, *entry->outcome ? entry->texts : std::vector<std::string>{}};
}

void QuestionQueue::ask(const QuestionSpec& spec, std::function<void(bool yes)> done)
{
    reply(spec, {}, [done = std::move(done)](const QuestionReply& given) { done(given.yes); });
}

void QuestionQueue::reply(const QuestionSpec& spec, const platform::CancelToken& hangUp,
                          std::function<void(QuestionReply)> done)
{
    std::shared_ptr<Entry> entry;
    try {
        entry = enter(spec);
    } catch (const QuestionRefused&) {
        m_post([done = std::move(done)] { done({}); });
        return;
    }
    // The watch lives as long as `done` waits: it goes with `done` once the question settles,
    // never under the lock.
    using Watch = std::stop_callback<std::function<void()>>;
    auto watch = std::make_shared<std::unique_ptr<Watch>>();
    std::function<void(QuestionReply)> told = [watch, done = std::move(done)](QuestionReply given) {
        done(std::move(given));
    };
    {
        std::lock_guard lock(m_mutex);
        if (entry->outcome) {
            m_post([told = std::move(told)] { told({}); });
            return;
        }
        entry->done = std::move(told);
    }
    const std::weak_ptr<QuestionQueue> weak = weak_from_this();
    const std::weak_ptr<Entry> weakEntry = entry;
    *watch = std::make_unique<Watch>(hangUp.stopToken(), std::function<void()>([weak, weakEntry] {
                                         const auto self = weak.lock();
                                         if (const auto gone = weakEntry.lock(); self && gone)
                                             self->settle(gone, false);
                                     }));
    schedule();
}

void QuestionQueue::settle(const std::shared_ptr<Entry>& entry, bool yes, std::vector<std::string> texts)
{
    std::function<void(QuestionReply)> done;
    {
        std::lock_guard lock(m_mutex);
        if (entry->outcome)
            return;
        entry->outcome = yes;
        if (yes)
            entry->texts = texts;
        m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), entry), m_waiting.end());
        done = std::exchange(entry->done, nullptr);
    }
    m_settled.notify_all();
    if (done)
        m_post([done = std::move(done), reply = QuestionReply{yes, yes ? std::move(texts) : std::vector<std::string>{}}] {
            done(reply);
        });
    schedule();
}

void QuestionQueue::answered(const std::shared_ptr<Entry>& entry, QuestionAnswer answer, std::vector<std::string> texts)
{
    // The screen has taken its question down itself.
    if (m_onScreen == entry)
        m_onScreen = nullptr;
    if (answer == QuestionAnswer::RefuseRest) {
        std::vector<std::shared_ptr<Entry>> rest;
        {
            std::lock_guard lock(m_mutex);
            m_refusedUntil[entry->asker.key] = m_now() + RefusedQuiet;
            for (const auto& waiting : m_waiting)
                if (waiting->asker.key == entry->asker.key)
                    rest.push_back(waiting);
        }
        for (const auto& each : rest)
            settle(each, false);
    }
    settle(entry, answer == QuestionAnswer::Yes, std::move(texts));
}

void QuestionQueue::refuseAll()
{
    endAll(false);
}

void QuestionQueue::close()
{
    endAll(true);
}

void QuestionQueue::endAll(bool closing)
{
    std::vector<std::shared_ptr<Entry>> open;
    {
        std::lock_guard lock(m_mutex);
        m_closed = m_closed || closing;
        open.assign(m_waiting.begin(), m_waiting.end());
        if (m_shown)
            open.push_back(m_shown);
    }
    for (const auto& entry : open)
        settle(entry, false);
    schedule();
}

size_t QuestionQueue::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

void QuestionQueue::schedule()
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_scheduled, true))
            return;
    }
    m_post([self = shared_from_this()] {
        {
            std::lock_guard lock(self->m_mutex);
            self->m_scheduled = false;
        }
        self->pump();
    });
}

void QuestionQueue::pump()
{
    // The screen may answer while it shows (a stand-in that answers at once), which comes back
    // here: that round runs once this one is done.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        step();
    } while (m_pumpAgain);
    m_pumping = false;
}

void QuestionQueue::step()
{
    std::shared_ptr<Entry> toShow;
    bool takeDown = false;
    std::string line;
    {
        std::lock_guard lock(m_mutex);
        if (m_shown && m_shown->outcome) {
            takeDown = m_onScreen == m_shown;
            m_shown = nullptr;
        }
        if (!m_shown && !m_waiting.empty()) {
            m_shown = m_waiting.front();
            m_waiting.pop_front();
            toShow = m_shown;
        }
        line = waitingLine();
    }
    if (takeDown) {
        m_onScreen = nullptr;
        m_screen->close();
    }
    if (toShow) {
        m_onScreen = toShow;
        m_line = line;
        const std::weak_ptr<QuestionQueue> weak = weak_from_this();
        m_screen->show(toShow->spec, line, [weak, toShow](QuestionAnswer answer, std::vector<std::string> texts) {
            if (const auto self = weak.lock())
                self->answered(toShow, answer, std::move(texts));
        });
    } else if (m_onScreen && line != m_line) {
        m_line = line;
        m_screen->update(line);
    }
}

std::string QuestionQueue::waitingLine() const
{
    if (m_waiting.empty())
        return {};
    std::vector<std::pair<std::string, size_t>> byName;
    for (const auto& entry : m_waiting) {
        const auto found = std::find_if(byName.begin(), byName.end(), [&](const auto& each) { return each.first == entry->asker.name; });
        if (found == byName.end())
            byName.emplace_back(entry->asker.name, 1);
        else
            ++found->second;
    }
    std::string line = m_waiting.size() == 1 ? std::string("1 more question is waiting: ")
                                             : std::to_string(m_waiting.size()) + " more questions are waiting: ";
    size_t others = 0;
    for (size_t i = 0; i < byName.size(); ++i) {
        if (i >= NamesInLine) {
            others += byName[i].second;
            continue;
        }
        line += (i ? ", " : "") + std::to_string(byName[i].second) + " from " + byName[i].first;
    }
    if (others)
        line += ", and " + std::to_string(others) + " from others";
    return line + ".";
}

} // namespace ostrel::core
