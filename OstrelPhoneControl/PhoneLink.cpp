#include "OstrelPhoneControl/PhoneLink.h"

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPhoneControl/PhoneFrame.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <pthread.h>

namespace ostrel::phonecontrol {

using data::JSONObject;
using data::JSONValue;
using platform::CancelToken;

namespace {

PhoneTime later(PhoneTime time, PhoneLink::Seconds seconds)
{
    return time + std::chrono::duration_cast<PhoneClock::duration>(seconds);
}

JSONObject detail(std::initializer_list<std::pair<std::string, std::optional<JSONValue>>> members)
{
    return *JSONValue::obj(members).objectValue();
}

std::string shortId(const std::string& id)
{
    return id.substr(0, 8);
}

bool holds(const std::vector<Uuid>& ids, const Uuid& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool holds(const std::vector<std::string>& texts, std::string_view text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The name a local send failure is logged with.
std::optional<std::string> localFailure(const std::exception& error)
{
    if (const auto* crypto = dynamic_cast<const PhoneCryptoError*>(&error))
        return crypto->code() == PhoneCryptoError::badKey ? "badKey" : "tooLong";
    if (const auto* link = dynamic_cast<const PhoneLinkError*>(&error))
        return link->code() == PhoneLinkError::notPaired ? "notPaired"
               : link->code() == PhoneLinkError::countersUsedUp ? "countersUsedUp"
                                                                 : "tooManyWaiting";
    if (dynamic_cast<const JSONValue::EncodingError*>(&error))
        return "EncodingError";
    return std::nullopt;
}

} // namespace

PhoneLink::PhoneLink(std::shared_ptr<PhoneRelay> relay, std::shared_ptr<PairRegistry> pairs, Uuid deviceId,
                     std::string pcName, Clock clock, Log log, std::shared_ptr<PhoneRandom> random, Sleep sleep,
                     Seconds fast, Seconds slow)
    : m_relay(std::move(relay)), m_pairs(std::move(pairs)), m_deviceId(deviceId), m_pcName(std::move(pcName)),
      m_now(clock ? std::move(clock) : Clock([] { return PhoneClock::now(); })), m_logger(std::move(log)),
      m_random(std::move(random)), m_sleeper(std::move(sleep)), m_fast(fast), m_slow(slow)
{
}

PhoneLink::~PhoneLink()
{
    m_loopStop.request_stop();
    if (m_loop.joinable()) {
        // The last reference can go on the loop's own thread, after its round.
        if (m_loop.get_id() == std::this_thread::get_id())
            m_loop.detach();
        else
            m_loop.join();
    }
}

void PhoneLink::setAudit(Audit audit)
{
    std::lock_guard lock(m_lock);
    m_callbacks.audit = std::move(audit);
}

void PhoneLink::setPairsChanged(std::function<void()> changed)
{
    std::lock_guard lock(m_lock);
    m_callbacks.pairsChanged = std::move(changed);
}

void PhoneLink::setOnMessage(OnMessage onMessage)
{
    std::lock_guard lock(m_lock);
    m_callbacks.onMessage = std::move(onMessage);
}

void PhoneLink::setRedactor(Redactor redactor)
{
    std::lock_guard lock(m_lock);
    m_callbacks.redactor = std::move(redactor);
}

void PhoneLink::setIsActive(std::function<bool()> isActive)
{
    std::lock_guard lock(m_lock);
    m_callbacks.isActive = std::move(isActive);
}

void PhoneLink::setAsks(std::shared_ptr<PhoneAskHandler> asks)
{
    std::lock_guard lock(m_lock);
    m_callbacks.asks = std::move(asks);
}

void PhoneLink::setPairingRequested(std::function<void(const PairingOffer&)> requested)
{
    std::lock_guard lock(m_lock);
    m_callbacks.pairingRequested = std::move(requested);
}

void PhoneLink::setPairingRefused(std::function<void(const std::string&)> refused)
{
    std::lock_guard lock(m_lock);
    m_callbacks.pairingRefused = std::move(refused);
}

PhoneLink::Callbacks PhoneLink::callbacks()
{
    std::lock_guard lock(m_lock);
    return m_callbacks;
}

void PhoneLink::log(const std::string& line) const
{
    if (m_logger)
        m_logger(line);
}

void PhoneLink::audit(const std::string& event, const std::optional<std::string>& target,
                      const std::optional<JSONObject>& detail)
{
    if (const auto sink = callbacks().audit)
        sink(event, target, detail);
}

std::string PhoneLink::newId()
{
    return PhoneIds::text(m_random->uuid());
}

// The loop ------------------------------------------------------------------------------------

void PhoneLink::start()
{
    std::lock_guard lock(m_lock);
    if (m_loop.joinable())
        return;
    m_loopStop = std::stop_source();
    {
        std::lock_guard wakeLock(m_wake->lock);
        ++m_wake->loops;
    }
    m_loop = std::thread(runLoop, weak_from_this(), m_wake, m_loopStop.get_token());
}

void PhoneLink::stop()
{
    std::thread loop;
    std::map<std::string, std::shared_ptr<PhoneAsk>> waiting;
    std::shared_ptr<PhoneAskHandler> asks;
    {
        std::lock_guard lock(m_lock);
        loop = std::move(m_loop);
        m_loopStop.request_stop();
        waiting.swap(m_waiting);
        m_offers.clear();
        m_firstRead.clear();
        m_turnedAway.clear();
        asks = m_callbacks.asks;
    }
    // The loop may be inside a relay call; it ends at its next step and holds the link only
    // while it runs a round.
    if (loop.joinable())
        loop.detach();
    if (asks)
        asks->stop();
    for (auto& entry : waiting)
        entry.second->complete(std::nullopt);
}

bool PhoneLink::isRunning()
{
    std::lock_guard lock(m_lock);
    return m_loop.joinable();
}

bool PhoneLink::unavailable()
{
    std::lock_guard lock(m_lock);
    return m_unavailable;
}

size_t PhoneLink::waitingCount()
{
    std::lock_guard lock(m_lock);
    return m_waiting.size();
}

std::optional<PhoneLink::Seconds> PhoneLink::nextPoll()
{
    int64_t windows;
    bool unavailable;
    size_t waiting;
    {
        std::lock_guard lock(m_lock);
        windows = m_pairingWindows;
        unavailable = m_unavailable;
        waiting = m_waiting.size();
    }
    if (unavailable && windows == 0)
        return std::nullopt;
    if (waiting > 0 || windows > 0)
        return m_fast;
    if (!m_pairs->enabled().empty())
        return m_slow;
    return std::nullopt;
}

bool PhoneLink::roundDue()
{
    if (nextPoll())
        return true;
    // While the backend said it has no phone tables, the once-a-minute revocation check still
    // looks, so one passing answer does not end phone control for the session.
    bool unavailable;
    int64_t windows;
    std::optional<PhoneTime> last;
    {
        std::lock_guard lock(m_lock);
        unavailable = m_unavailable;
        windows = m_pairingWindows;
        last = m_lastPairCheck;
    }
    return unavailable && windows == 0 && (!last || m_now() - *last > revocationPace) && !m_pairs->all().empty();
}

void PhoneLink::kick()
{
    {
        std::lock_guard lock(m_wake->lock);
        m_wake->kicked = true;
    }
    m_wake->signal.notify_all();
}

bool PhoneLink::waitRound(Wake& wake, const Sleep& sleep, Seconds wait, std::stop_token stop)
{
    if (sleep) {
        for (Seconds remaining = wait; remaining > Seconds::zero();) {
            {
                std::lock_guard lock(wake.lock);
                if (std::exchange(wake.kicked, false))
                    return true;
            }
            const Seconds step = std::min(slice, remaining);
            try {
                sleep(step, CancelToken(stop));
            } catch (...) {
                return false;
            }
            remaining -= step;
        }
        return true;
    }
    std::unique_lock lock(wake.lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    wake.signal.wait_until(lock, stop, deadline, [&] { return wake.kicked; });
    if (stop.stop_requested())
        return false;
    wake.kicked = false;
    return true;
}

void PhoneLink::awaitStopped()
{
    std::unique_lock lock(m_wake->lock);
    m_wake->signal.wait(lock, [&] { return m_wake->loops == 0; });
}

void PhoneLink::runLoop(std::weak_ptr<PhoneLink> weak, std::shared_ptr<Wake> wake, std::stop_token stop)
{
    pthread_setname_np(pthread_self(), "ostrel.phone");
    struct Leaving {
        Wake& wake;
        ~Leaving()
        {
            {
                std::lock_guard lock(wake.lock);
                --wake.loops;
            }
            wake.signal.notify_all();
        }
    } leaving{*wake};
    for (;;) {
        if (stop.stop_requested())
            return;
        Seconds wait;
        Sleep sleep;
        {
            const auto self = weak.lock();
            if (!self)
                return;
            const auto isActive = self->callbacks().isActive;
            if (isActive && !isActive()) {
                self->stop();
                return;
            }
            wait = self->nextPoll().value_or(self->m_slow);
            sleep = self->m_sleeper;
        }
        // The link is not held during the wait, so it can go away meanwhile.
        if (!waitRound(*wake, sleep, wait, stop) || stop.stop_requested())
            return;
        const auto self = weak.lock();
        if (!self)
            return;
        if (!self->roundDue())
            continue;
        try {
            self->pollOnce(CancelToken(stop));
        } catch (const CancelledError&) {
            return;
        } catch (const std::exception& error) {
            self->log("poll failed: " + errorTypeName(error));
        }
    }
}

void PhoneLink::pollOnce(const CancelToken& cancel)
{
    {
        std::lock_guard lock(m_lock);
        if (m_polling)
            return;
        m_polling = true;
    }
    struct Done {
        PhoneLink& link;
        ~Done()
        {
            std::lock_guard lock(link.m_lock);
            link.m_polling = false;
        }
    } done{*this};

    const PhoneTime now = m_now();
    expirySweep(now);
    bool readable;
    {
        std::lock_guard lock(m_lock);
        readable = !m_unavailable || m_pairingWindows > 0;
    }
    bool checked = false;
    if (readable && !m_pairs->enabled().empty()) {
        // Revocations first: a pair revoked on the relay (by the phone, or another of the
        // person's devices) has no frame taken after that, and a round whose revocations could
        // not be read takes none.
        {
            std::lock_guard lock(m_lock);
            m_lastPairCheck = now;
        }
        checked = true;
        if (checkRevoked(cancel))
            for (const auto& pair : m_pairs->enabled())
                readPair(pair, cancel);
    }
    bool due;
    int64_t windows;
    {
        std::lock_guard lock(m_lock);
        windows = m_pairingWindows;
    }
    if (windows > 0)
        pairRequestsRound(cancel);
    {
        std::lock_guard lock(m_lock);
        due = !checked && (!m_lastPairCheck || now - *m_lastPairCheck > revocationPace);
    }
    if (due && !m_pairs->all().empty()) {
        {
            std::lock_guard lock(m_lock);
            m_lastPairCheck = now;
        }
        checkRevoked(cancel);
    }
}

void PhoneLink::expirySweep(PhoneTime now)
{
    std::vector<std::shared_ptr<PhoneAsk>> expired;
    {
        std::lock_guard lock(m_lock);
        for (const auto& entry : m_waiting)
            if (entry.second->expiresAt() <= now)
                expired.push_back(entry.second);
    }
    for (const auto& question : expired) {
        bool ended;
        {
            std::lock_guard lock(m_lock);
            ended = m_waiting.erase(question->id()) > 0;
        }
        if (!ended)
            continue;
        log("prompt " + shortId(question->id()) + " expired");
        question->complete(std::nullopt);
        cancelOn(question, question->pairIds(), "expired");
    }
}

void PhoneLink::readPair(const PhonePair& pair, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    std::vector<RelayMessage> rows;
    try {
        rows = m_relay->receive(pair.pairId, PhoneDirection::phoneToPc, pair.lastIn);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        failed(error);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_offlineLogged = false;
    }
    for (const auto& row : rows) {
        handle(pair, row);
        // Every row goes once handled, whatever became of it, so a bad row is never read twice.
        cancel.throwIfCancelled();
        try {
            m_relay->deleteMessage(row.id);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& error) {
            failed(error);
        }
    }
}

// Sending -------------------------------------------------------------------------------------

bool PhoneLink::send(const PhonePair& pair, const PhoneMessage& message)
{
    const auto pairGate = gate(pair.pairId);
    GateHold hold(*pairGate);
    try {
        const uint64_t counter = m_pairs->takeOut(pair.pairId, m_now());
        const std::string sealed = PhoneFrame::seal(pair.keys(), pair.pairId, PhoneDirection::pcToPhone, counter, message);
        m_relay->send(pair.pairId, PhoneDirection::pcToPhone, counter, sealed);
    } catch (const std::exception& error) {
        // A failure on this side is no outage: it gets its own line, and the offline report
        // stays for the relay.
        if (const auto local = localFailure(error))
            log("did not send a frame to a phone: " + *local);
        else
            failed(error);
        return false;
    }
    std::lock_guard lock(m_lock);
    m_offlineLogged = false;
    return true;
}

std::shared_ptr<AsyncGate> PhoneLink::gate(const Uuid& pairId)
{
    std::lock_guard lock(m_lock);
    auto& entry = m_sendGates[pairId];
    if (!entry)
        entry = std::make_shared<AsyncGate>();
    return entry;
}

void PhoneLink::failed(const std::exception& error)
{
    if (dynamic_cast<const RelayUnavailableError*>(&error)) {
        bool was;
        {
            std::lock_guard lock(m_lock);
            was = std::exchange(m_unavailable, true);
        }
        if (!was)
            log("relay not available (the server has no phone control tables yet)");
        return;
    }
    bool was;
    {
        std::lock_guard lock(m_lock);
        was = std::exchange(m_offlineLogged, true);
    }
    if (!was) {
        log("offline: " + errorTypeName(error));
        audit("phone.offline", std::nullopt, std::nullopt);
    }
}

void PhoneLink::track(std::function<void()> job)
{
    const Uuid key = Uuid::random();
    auto finished = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(m_lock);
        m_background.emplace(key, finished->get_future().share());
    }
    platform::TaskPool::shared().post([self = shared_from_this(), key, finished, job = std::move(job)] {
        try {
            job();
        } catch (...) {
            // Jobs book their own failures; nothing may leave a pool task.
        }
        {
            std::lock_guard lock(self->m_lock);
            self->m_background.erase(key);
        }
        finished->set_value();
    });
}

void PhoneLink::settle()
{
    for (;;) {
        std::shared_future<void> job;
        {
            std::lock_guard lock(m_lock);
            if (m_background.empty())
                return;
            job = m_background.begin()->second;
        }
        job.wait();
    }
}

// Receiving -----------------------------------------------------------------------------------

void PhoneLink::handle(const PhonePair& pair, const RelayMessage& row)
{
    const PhoneFrame::Opened frame = PhoneFrame::open(pair, PhoneDirection::phoneToPc, row);
    if (frame.check != PhoneFrame::Check::opened) {
        log(std::string(PhoneFrame::dropLine(frame.check)));
        return;
    }
    const auto counter = static_cast<uint64_t>(row.counter);
    // The counter is spent before the message is read, so a frame that opens is never taken twice.
    if (!m_pairs->accept(pair.pairId, counter, m_now())) {
        log("dropped a replayed or reordered frame");
        return;
    }
    bool newer = false;
    const auto message = PhoneMessages::read(frame.plaintext, newer);
    if (!message) {
        if (newer)
            log("a phone sent a newer message version: update Ostrel");
        return;
    }

    const std::string& type = message->type;
    if (type == "answer") {
        onAnswer(pair, *message);
    } else if (type == "message") {
        onText(pair, *message);
    } else if (type == "ping") {
        track([self = shared_from_this(), pair, pingId = message->id] {
            const std::string id = self->newId();
            self->send(pair, PhoneMessages::pong(pingId, id, self->m_now()));
        });
    } else if (type == "models_request" || type == "ask" || type == "cancel_ask") {
        if (const auto asks = callbacks().asks)
            asks->handle(pair, *message);
    } else if (type == "unpair") {
        if (removePair(pair.pairId)) {
            log("a phone unpaired");
            audit("phone.unpair", pair.peerName, detail({{"by", "phone"}}));
            pairsChanged();
        }
    }
}

bool PhoneLink::checkRevoked(const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    std::vector<PairRow> rows;
    try {
        rows = m_relay->pairs(m_deviceId);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        failed(error);
        return false;
    }
    {
        // The relay answered, so it has its tables.
        std::lock_guard lock(m_lock);
        m_unavailable = false;
    }
    bool removed = false;
    for (const auto& row : rows) {
        if (!row.revokedAt)
            continue;
        const auto pair = m_pairs->find(row.pairId);
        if (pair && removePair(row.pairId)) {
            log("a phone was removed on the other side");
            audit("phone.unpair", pair->peerName, detail({{"by", "phone"}}));
            removed = true;
        }
    }
    if (removed)
        pairsChanged();
    return true;
}

bool PhoneLink::removePair(const Uuid& pairId)
{
    if (!m_pairs->remove(pairId))
        return false;
    if (const auto asks = callbacks().asks)
        asks->forget(pairId);
    return true;
}

void PhoneLink::pairsChanged()
{
    if (const auto changed = callbacks().pairsChanged)
        changed();
}

// Questions -----------------------------------------------------------------------------------

std::shared_ptr<PhoneAsk> PhoneLink::ask(PhonePrompt prompt)
{
    const Callbacks current = callbacks();
    if (current.isActive && !current.isActive())
        return nullptr;
    const auto pairs = m_pairs->enabled();
    if (pairs.empty() || unavailable())
        return nullptr;
    if (current.redactor) {
        prompt.title = current.redactor(prompt.title);
        prompt.body = current.redactor(prompt.body);
        if (prompt.target)
            prompt.target = current.redactor(*prompt.target);
    }
    const PhoneTime now = m_now();
    const std::string id = newId();
    std::vector<Uuid> ids;
    for (const auto& pair : pairs)
        ids.push_back(pair.pairId);
    auto question = std::make_shared<PhoneAsk>(id, std::move(prompt), later(now, promptLife), weak_from_this(), ids);
    {
        std::lock_guard lock(m_lock);
        if (m_waiting.size() >= maxWaiting)
            throw PhoneLinkError(PhoneLinkError::tooManyWaiting);
        m_waiting.emplace(id, question);
    }
    log("prompt " + shortId(id) + " kind=" + question->prompt().kind + " source=" + question->prompt().source + " to "
        + std::to_string(pairs.size()) + " phone(s)");
    track([self = shared_from_this(), question, pairs, now] { self->sendPrompt(question, pairs, now); });
    kick();
    return question;
}

std::shared_ptr<PhoneAsk> PhoneLink::testPrompt(const std::string& title, const std::string& body,
                                                const std::string& kind)
{
    PhonePrompt prompt;
    prompt.kind = kind;
    prompt.source = std::string(kind == PhonePrompt::kindClaude ? PhonePrompt::sourceClaude : PhonePrompt::sourceMcp);
    prompt.title = title;
    prompt.body = body;
    prompt.tool = "test";
    prompt.session = "Ostrel test";
    prompt.destructive = kind == PhonePrompt::kindDelete;
    return ask(std::move(prompt));
}

void PhoneLink::sendPrompt(const std::shared_ptr<PhoneAsk>& question, const std::vector<PhonePair>& pairs,
                           PhoneTime now)
{
    const PhoneMessage body = PhoneMessages::prompt(question->prompt(), question->id(), now, question->expiresAt());
    int64_t reached = 0;
    for (const auto& pair : pairs)
        if (send(pair, body))
            ++reached;
    if (reached > 0) {
        audit("phone.prompt", std::nullopt,
              detail({{"kind", question->prompt().kind}, {"source", question->prompt().source}, {"phones", reached}}));
        return;
    }
    {
        std::lock_guard lock(m_lock);
        const auto it = m_waiting.find(question->id());
        if (it != m_waiting.end() && it->second == question)
            m_waiting.erase(it);
    }
    question->complete(std::nullopt);
}

void PhoneLink::withdraw(const std::shared_ptr<PhoneAsk>& question, const std::string& reason)
{
    {
        std::lock_guard lock(m_lock);
        const auto it = m_waiting.find(question->id());
        if (it == m_waiting.end() || it->second != question)
            return;
        m_waiting.erase(it);
    }
    question->complete(std::nullopt);
    log("prompt " + shortId(question->id()) + " " + reason);
    track([self = shared_from_this(), question, reason] { self->cancelOn(question, question->pairIds(), reason); });
}

void PhoneLink::cancelOn(const std::shared_ptr<PhoneAsk>& question, const std::vector<Uuid>& pairIds,
                         const std::string& reason)
{
    for (const auto& id : pairIds) {
        const auto pair = m_pairs->find(id);
        if (!pair)
            continue;
        send(*pair, PhoneMessages::cancel(question->id(), reason, newId(), m_now()));
    }
}

void PhoneLink::onAnswer(const PhonePair& pair, const Inbound& message)
{
    const auto answer = PhoneMessages::readAnswer(message);
    if (!answer)
        return;
    std::shared_ptr<PhoneAsk> question;
    bool unknown = false;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_waiting.find(answer->promptId);
        if (it == m_waiting.end() || !holds(it->second->pairIds(), pair.pairId)) {
            unknown = true;
        } else if (it->second->expiresAt() > m_now()) {
            question = it->second;
            m_waiting.erase(it);
        }
    }
    if (unknown) {
        log("ignored an answer to an unknown or finished prompt");
        return;
    }
    if (!question)
        return;   // too late: the expiry sweep ends it

    AnswerScope scope = AnswerScope::once;
    if (answer->allow) {
        const auto choices = question->prompt().effectiveChoices();
        if (answer->scope == AnswerScope::hour && holds(choices, "allow_hour"))
            scope = AnswerScope::hour;
        else if (answer->scope == AnswerScope::session && holds(choices, "allow_session"))
            scope = AnswerScope::session;
    }
    const std::string decision = answer->allow ? "allow" : "deny";
    log("prompt " + shortId(question->id()) + " answered on the phone: " + decision + " "
        + std::string(toString(scope)) + (answer->note ? " with a note" : ""));
    audit("phone.answer", pair.peerName,
          detail({{"decision", decision}, {"scope", std::string(toString(scope))}, {"note", answer->note.has_value()}}));
    question->complete(PhoneAnswer{answer->allow, scope, answer->note, pair.peerName});
    std::vector<Uuid> others;
    for (const auto& id : question->pairIds())
        if (id != pair.pairId)
            others.push_back(id);
    track([self = shared_from_this(), question, others] { self->cancelOn(question, others, "answered_elsewhere"); });
}

// Texts ---------------------------------------------------------------------------------------

void PhoneLink::onText(const PhonePair& pair, const Inbound& message)
{
    const auto text = message.str("text");
    if (!text || platform::Text::trimWhitespaceAndNewlines(*text).empty())
        return;
    const PhoneTextMessage received{pair.pairId, pair.peerName, message.id, platform::Text::prefixGraphemes(*text, 2000),
                                    message.str("session").value_or("latest")};
    const auto onMessage = callbacks().onMessage;
    const MessageReply reply =
        onMessage ? onMessage(received) : MessageReply{"unsupported", "Nothing on this PC can take a message right now."};
    log("message from a phone: " + reply.state);
    audit("phone.message", pair.peerName, detail({{"state", reply.state}}));
    track([self = shared_from_this(), pair, messageId = message.id, reply] {
        const std::string id = self->newId();
        self->send(pair, PhoneMessages::messageStatus(messageId, reply.state, reply.detail, id, self->m_now()));
    });
}

void PhoneLink::sendStatus(const Uuid& pairId, const std::string& messageId, const std::string& state,
                           const std::string& detail)
{
    const auto pair = m_pairs->find(pairId);
    if (!pair)
        return;
    send(*pair, PhoneMessages::messageStatus(messageId, state, detail, newId(), m_now()));
}

} // namespace ostrel::phonecontrol
