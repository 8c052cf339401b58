#include "OstrelPhoneControl/AskBroker.h"

#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPhoneControl/ReplyFragments.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelPlatform/Text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <thread>
#include <typeinfo>

namespace ostrel::phonecontrol {

using data::JSONObject;
using data::JSONValue;

namespace {

const std::string Declined = "declined";
const std::string Failed = "failed";

const char* const DisabledText =
    "This PC doesn't let your phone use its assistant. Turn it on in Settings, Phone control.";
const char* const NotConfirmedText = "Allow it on the PC first, then ask again.";
const char* const NoModelText = "This PC has no model it lets your phone use.";
const char* const NotAvailableText = "That model isn't available on this PC now.";
const char* const BusyText = "This PC is still answering your last question.";

// An error's type name as written in the code, without its namespaces.
std::string typeName(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : mangled;
    std::free(readable);
    if (const auto colon = name.rfind("::"); colon != std::string::npos)
        name = name.substr(colon + 2);
    return name;
}

AskBroker::Timer defaultTimer()
{
    // One queue for every broker's watchdogs; it lives as long as the process.
    static auto* queue = new platform::SerialQueue("ostrel.phone.asks");
    return [](std::chrono::milliseconds delay, std::function<void()> fire) -> std::function<void()> {
        auto task = queue->after(delay, std::move(fire));
        return [task]() mutable { task.cancel(); };
    };
}

} // namespace

std::shared_ptr<AskBroker> AskBroker::make(const std::shared_ptr<PhoneLink>& link, std::shared_ptr<AskBackend> backend,
                                           Sleep sleep, Timer watchdog)
{
    return std::make_shared<AskBroker>(Private{}, link, std::move(backend), std::move(sleep), std::move(watchdog));
}

AskBroker::AskBroker(Private, const std::shared_ptr<PhoneLink>& link, std::shared_ptr<AskBackend> backend, Sleep sleep,
                     Timer watchdog)
    : m_link(link), m_backend(std::move(backend)),
      m_sleep(sleep ? std::move(sleep) : Sleep([](Seconds wait, const platform::CancelToken& cancel) {
          cancel.waitFor(std::chrono::duration_cast<platform::Clock::duration>(wait));
      })),
      m_watchdog(watchdog ? std::move(watchdog) : defaultTimer())
{
}

std::string AskBroker::chatKey(const Uuid& pairId, const std::string& chatId)
{
    std::string key = pairId.description();
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key + "/" + chatId;
}

std::string AskBroker::cutUtf16(const std::string& text, size_t limit)
{
    std::u16string units = platform::Text::toUtf16(text);
    if (units.size() <= limit)
        return text;
    units.resize(limit);
    // A lead surrogate left without its trail reads as one replacement character.
    return platform::Text::toUtf8(units);
}

PhoneTime AskBroker::now() const
{
    const auto link = m_link.lock();
    return link ? link->now() : PhoneClock::now();
}

std::string AskBroker::newId() const
{
    const auto link = m_link.lock();
    return link ? link->newId() : Uuid::random().description();
}

void AskBroker::log(const std::string& line) const
{
    if (const auto link = m_link.lock())
        link->log(line);
}

void AskBroker::send(const PhonePair& pair, const PhoneMessage& message) const
{
    if (const auto link = m_link.lock())
        (void)link->send(pair, message);
}

void AskBroker::sendLater(const PhonePair& pair, std::function<PhoneMessage(const std::string&, PhoneTime)> build) const
{
    const auto link = m_link.lock();
    if (!link)
        return;
    const std::weak_ptr<PhoneLink> weak = link;
    link->track([weak, pair, build = std::move(build)] {
        if (const auto owner = weak.lock())
            (void)owner->send(pair, build(owner->newId(), owner->now()));
    });
}

void AskBroker::audit(const PhonePair& pair, const std::string& outcome, const std::string& question,
                      size_t answerLength, const std::optional<std::string>& model) const
{
    const auto link = m_link.lock();
    if (!link)
        return;
    JSONObject detail;
    detail.set("pair", JSONValue(pair.pairId.description()));
    detail.set("outcome", JSONValue(outcome));
    detail.set("question_length", JSONValue(static_cast<int64_t>(platform::Text::graphemeCount(question))));
    detail.set("answer_length", JSONValue(static_cast<int64_t>(answerLength)));
    if (model)
        detail.set("model", JSONValue(*model));
    link->audit("phone.ask", pair.peerName, detail);
}

// Incoming messages -----------------------------------------------------------------------------

void AskBroker::handle(const PhonePair& pair, const Inbound& message)
{
    if (message.type == "models_request") {
        const bool enabled = pair.askAllowed;
        std::vector<AskModel> list;
        if (enabled) {
            list = m_backend->models();
            if (list.size() > maxModels)
                list.resize(maxModels);
            log("models request: " + std::to_string(list.size()) + " model(s)");
        } else {
            log("models request: not allowed");
        }
        sendLater(pair, [requestId = message.id, enabled, list](const std::string& id, PhoneTime now) {
            return PhoneMessages::models(requestId, enabled, list, id, now);
        });
    } else if (message.type == "ask") {
        const auto request = PhoneMessages::readAsk(message);
        if (!request) {
            log("ignored an ask that was malformed or too long");
            return;
        }
        start(pair, *request);
    } else if (message.type == "cancel_ask") {
        const auto askId = message.str("ask_id");
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(m_lock);
            const auto found = m_running.find(pair.pairId);
            if (found == m_running.end() || !askId || *askId != found->second.askId)
                return;
            m_cancelled.insert(found->second.askId);
            task = found->second.task;
        }
        log("ask cancelled by the phone");
        task->cancel.cancel();
    }
}

// Admission -------------------------------------------------------------------------------------

void AskBroker::refuse(const PhonePair& current, const AskRequest& request, const std::string& state,
                       const std::string& reason, const std::string& detail)
{
    log("ask " + state + ": " + reason);
    audit(current, state + ":" + reason, request.text, 0, std::nullopt);
    sendLater(current, [askId = request.id, state, reason, detail](const std::string& id, PhoneTime now) {
        return PhoneMessages::askStatus(askId, state, reason, detail, std::nullopt, id, now);
    });
}

void AskBroker::start(const PhonePair& pair, const AskRequest& request)
{
    const auto link = m_link.lock();
    if (!link)
        return;
    const PhonePair current = link->pairs().find(pair.pairId).value_or(pair);

    if (!current.askAllowed) {
        refuse(current, request, Declined, "disabled", DisabledText);
        return;
    }
    if (!current.askConfirmed) {
        std::shared_ptr<platform::CancelSource> gone;
        {
            std::lock_guard lock(m_lock);
            const auto [at, first] = m_confirming.emplace(current.pairId, std::make_shared<platform::CancelSource>());
            if (first)
                gone = at->second;
        }
        if (gone)
            m_backend->requestConfirmation(current, gone->token());
        refuse(current, request, Declined, "not_confirmed", NotConfirmedText);
        return;
    }

    const PhoneTime at = link->now();
    bool limited = false;
    {
        std::lock_guard lock(m_lock);
        auto& dates = m_recent[current.pairId];
        std::erase_if(dates, [&](PhoneTime d) { return at - d > std::chrono::seconds(3600); });
        limited = dates.size() >= static_cast<size_t>(maxAsksPerHour);
    }
    if (limited) {
        refuse(current, request, Failed, "limit",
               "At most " + std::to_string(maxAsksPerHour) + " questions an hour. Try again later.");
        return;
    }

    const std::vector<AskModel> models = m_backend->models();
    std::optional<AskModel> model;
    if (request.model == "auto") {
        if (!models.empty())
            model = models.front();
    } else {
        for (const auto& each : models)
            if (each.id == request.model) {
                model = each;
                break;
            }
    }
    if (!model) {
        refuse(current, request, Failed, "no_model", models.empty() ? NoModelText : NotAvailableText);
        return;
    }
    if (const auto refusal = m_backend->refuse(*model)) {
        refuse(current, request, Failed, refusal->reason, refusal->detail);
        return;
    }

    auto task = std::make_shared<Task>();
    task->ended = task->done.get_future().share();
    {
        std::lock_guard lock(m_lock);
        if (m_running.count(current.pairId)) {
            task.reset();
        } else {
            m_recent[current.pairId].push_back(at);
            m_running[current.pairId] = {request.id, task};
            m_tasks[request.id] = task;
        }
    }
    if (!task) {
        refuse(current, request, Failed, "busy", BusyText);
        return;
    }
    // Its own thread, not the link's intake: a turn may run for minutes.
    std::thread([self = shared_from_this(), current, request, model = *model, task] {
        self->run(current, request, model, task->cancel.token());
        task->done.set_value();
    }).detach();
}

// The turn -------------------------------------------------------------------------------------

void AskBroker::finishTurn(const Uuid& pairId, const std::string& askId)
{
    std::lock_guard lock(m_lock);
    if (const auto found = m_running.find(pairId); found != m_running.end() && found->second.askId == askId)
        m_running.erase(found);
    m_tasks.erase(askId);
    m_cancelled.erase(askId);
}

void AskBroker::run(const PhonePair& pair, const AskRequest& request, const AskModel& model,
                    const platform::CancelToken& cancel)
{
    const std::string key = chatKey(pair.pairId, request.chatId);
    std::vector<AskTurn> history;
    {
        std::lock_guard lock(m_lock);
        if (request.isNew)
            m_chats.erase(key);
        const PhoneTime now0 = now();
        std::erase_if(m_chats, [&](const auto& chat) { return now0 - chat.second.used > chatIdle; });
        if (const auto found = m_chats.find(key); found != m_chats.end())
            history = found->second.turns;
    }

    std::string answer;
    const std::weak_ptr<AskBroker> weak = weak_from_this();
    const std::function<void()> stopWatchdog =
        m_watchdog(std::chrono::duration_cast<std::chrono::milliseconds>(askTimeout), [weak, pairId = pair.pairId,
                                                                                        askId = request.id] {
            const auto self = weak.lock();
            if (!self)
                return;
            std::shared_ptr<Task> task;
            {
                std::lock_guard lock(self->m_lock);
                const auto found = self->m_running.find(pairId);
                if (found == self->m_running.end() || found->second.askId != askId)
                    return;
                // Ends as a time-out even when a cancel was marked meanwhile.
                self->m_cancelled.erase(askId);
                task = found->second.task;
            }
            task->cancel.cancel();
        });

    send(pair, PhoneMessages::askStatus(request.id, "working", std::nullopt, std::nullopt, model.label, newId(), now()));
    PhoneTime lastSent = now();
    const auto pace = [&] {
        const auto wait = std::chrono::duration_cast<Seconds>(lastSent + minGap - now());
        if (wait.count() > 0) {
            try {
                m_sleep(wait, cancel);
            } catch (...) {
                // The frame goes out anyway; a cancellation is noticed at the next piece.
            }
        }
    };
    ReplyFragments::Stream fragments(request.id);
    const auto sendFragment = [&](const ReplyFragments::Fragment& fragment) {
        pace();
        send(pair, PhoneMessages::reply(request.id, fragment.seq, fragment.text, fragment.final, newId(), now()));
        lastSent = now();
    };

    try {
        platform::Channel<std::string> pieces = m_backend->run(model, history, request.text);
        while (auto piece = pieces.next(cancel)) {
            cancel.throwIfCancelled();
            answer += *piece;
            fragments.add(*piece);
            while (auto fragment = fragments.nextFull())
                sendFragment(*fragment);
        }
        cancel.throwIfCancelled();
        for (const auto& fragment : fragments.finish())
            sendFragment(fragment);
        pace();
        send(pair, PhoneMessages::askStatus(request.id, "done", std::nullopt, std::nullopt, model.label, newId(), now()));
    } catch (const std::exception& error) {
        std::string reason;
        std::string detail;
        std::string line;
        if (dynamic_cast<const CancelledError*>(&error)) {
            bool stopped = false;
            {
                std::lock_guard lock(m_lock);
                stopped = m_cancelled.erase(request.id) > 0;
            }
            reason = stopped ? "cancelled" : "timeout";
            detail = stopped ? "Stopped." : "The model took too long to answer.";
            line = stopped ? "ask cancelled" : "ask timeout";
        } else if (const auto* failed = dynamic_cast<const AskFailed*>(&error)) {
            reason = failed->reason;
            detail = failed->detail;
            line = "ask failed: " + reason;
        } else {
            reason = "error";
            detail = "Something went wrong on the PC.";
            line = "ask failed: " + typeName(error);
        }
        send(pair, PhoneMessages::askStatus(request.id, "failed", reason, detail, model.label, newId(), now()));
        log(line);
        stopWatchdog();
        finishTurn(pair.pairId, request.id);
        audit(pair, "failed:" + reason, request.text, platform::Text::graphemeCount(answer), model.label);
        return;
    }

    {
        std::lock_guard lock(m_lock);
        std::vector<AskTurn> turns = history;
        turns.push_back({request.text, cutUtf16(answer, maxStoredAnswer)});
        if (turns.size() > maxTurns)
            turns.erase(turns.begin(), turns.end() - static_cast<ptrdiff_t>(maxTurns));
        m_chats[key] = {std::move(turns), now()};
    }
    log("ask done in " + std::to_string(fragments.sent()) + " fragment(s)");
    stopWatchdog();
    finishTurn(pair.pairId, request.id);
    audit(pair, "done", request.text, platform::Text::graphemeCount(answer), model.label);
}

// Settings and confirmation ---------------------------------------------------------------------

void AskBroker::setAllowed(const Uuid& pairId, bool allowed)
{
    if (const auto link = m_link.lock())
        link->pairs().setAsk(pairId, allowed, allowed ? std::nullopt : std::optional<bool>(false));
    if (!allowed)
        forget(pairId);
}

void AskBroker::confirmed(const Uuid& pairId, const platform::CancelToken& question, bool allowed)
{
    bool current = false;
    {
        std::lock_guard lock(m_lock);
        // A late answer to a question taken down (its phone went, asks were switched off) must
        // neither unhook the phone's newer question nor decide it: it counts as refused.
        const auto found = m_confirming.find(pairId);
        current = found != m_confirming.end() && found->second->token().stopToken() == question.stopToken();
        if (current)
            m_confirming.erase(found);
    }
    const bool yes = allowed && current;
    if (yes)
        if (const auto link = m_link.lock())
            link->pairs().setAsk(pairId, std::nullopt, true);
    log(yes ? "ask confirmation allowed" : "ask confirmation denied");
}

void AskBroker::forget(const Uuid& pairId)
{
    std::shared_ptr<Task> task;
    std::shared_ptr<platform::CancelSource> asking;
    {
        std::lock_guard lock(m_lock);
        if (const auto found = m_confirming.find(pairId); found != m_confirming.end()) {
            asking = found->second;
            m_confirming.erase(found);
        }
        const std::string prefix = chatKey(pairId, "");
        std::erase_if(m_chats, [&](const auto& chat) { return chat.first.rfind(prefix, 0) == 0; });
        if (const auto found = m_running.find(pairId); found != m_running.end()) {
            m_cancelled.insert(found->second.askId);
            task = found->second.task;
        }
    }
    if (task)
        task->cancel.cancel();
    if (asking)
        asking->cancel();
}

void AskBroker::stop()
{
    std::vector<std::shared_ptr<Task>> tasks;
    std::map<Uuid, std::shared_ptr<platform::CancelSource>> asking;
    {
        std::lock_guard lock(m_lock);
        m_chats.clear();
        asking = std::exchange(m_confirming, {});
        for (const auto& [pairId, running] : m_running) {
            m_cancelled.insert(running.askId);
            tasks.push_back(running.task);
        }
    }
    for (const auto& task : tasks)
        task->cancel.cancel();
    for (const auto& [pairId, gone] : asking)
        gone->cancel();
}

void AskBroker::idle()
{
    for (;;) {
        std::shared_future<void> ended;
        {
            std::lock_guard lock(m_lock);
            if (m_tasks.empty())
                return;
            ended = m_tasks.begin()->second->ended;
        }
        // Each turn leaves the map before its future is set, so every wait makes progress.
        ended.wait();
    }
}

} // namespace ostrel::phonecontrol
