// The origin's run of one admitted connection: hello, helloOk, the key exchange, the
// destination's confirmation and its own, the person's decision, the contents and the receipt.
// Every way it ends is one SessionEnd; before the origin's own confirmation every failure but a
// counted attempt leaves the offer open, from there on every end is final.

#include "OstrelPairing/TransferOrigin.h"

#include "OstrelPairing/KeySchedule.h"
#include "OstrelPairing/Pake.h"
#include "OstrelPairing/SecureChannel.h"
#include "OstrelPairing/SecureRandom.h"
#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/TimeLimits.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Alarms.h"

#include <algorithm>
#include <variant>

namespace ostrel::pairing {

namespace {

struct Decision {
    bool allowed;
};
struct WatchEnded {};
struct TimedOut {};
using Race = std::variant<Decision, WatchEnded, TimedOut>;

Bytes readPlain(ByteStream& stream, double limit)
{
    Bytes body;
    try {
        body = withTimeout(limit, TransferError::timeout,
                           [&](const platform::CancelToken& t) { return Wire::readBody(stream, Wire::maxFrameBody, t); });
    } catch (const CancelledError&) {
        throw TransferException(TransferError::cancelled);
    }
    Wire::throwIfErr(body);
    return body;
}

void sendPlain(ByteStream& stream, ByteView body, double limit)
{
    withTimeout(limit, TransferError::timeout, [&](const platform::CancelToken& t) { Wire::writeBody(stream, body, t); });
}

// A sealed write once the person allowed the copy, under the step limit: a destination that
// knows the PIN and then stops reading would otherwise hold the copy on "sending" until the
// person cancels.
template <class... Parts>
void sendWithin(SecureChannel& channel, double limit, uint8_t type, const Parts&... parts)
{
    withTimeout(limit, TransferError::timeout, [&](const platform::CancelToken& t) { channel.send(type, parts..., t); });
}

std::optional<TransferError> transferErrorOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TransferException& e) {
        return e.error();
    } catch (...) {
        return std::nullopt;
    }
}

// Fulfils `shot` with `value` once `seconds` have passed, unless cancelled first.
template <class T> platform::Alarms::Id fulfilLater(const std::shared_ptr<OneShot<T>>& shot, double seconds, T value)
{
    const auto when = platform::Alarms::Clock::now()
        + std::chrono::duration_cast<platform::Alarms::Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    return platform::Alarms::shared().at(when, [shot, value] { shot->fulfill(value); });
}

} // namespace

struct TransferOrigin::Session {
    struct Watch {
        std::optional<SecureChannel::Opened> opened;
        std::exception_ptr failure;
    };

    std::shared_ptr<ByteStream> stream;
    std::string address;
    std::string peerName;
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<OneShot<bool>> watchEnded = std::make_shared<OneShot<bool>>();
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();   // written before watchEnded is set
    std::optional<TransferContents> contents;
    ContentsMeta meta;

    ~Session()
    {
        if (contents)
            SecureRandom::wipe(std::span(reinterpret_cast<uint8_t*>(contents->json.data()), contents->json.size()));
    }
};

TransferOrigin::SessionEnd TransferOrigin::ruleA(const std::exception_ptr& failure)
{
    if (sessionWasCancelled())
        return {OriginState::cancelled, TransferError::cancelled, std::nullopt};
    return {OriginState::waiting, transferErrorOf(failure).value_or(TransferError::timeout), std::nullopt};
}

TransferOrigin::SessionEnd TransferOrigin::ruleD(Session& session, const std::exception_ptr& failure)
{
    if (sessionWasCancelled())
        return {OriginState::cancelled, TransferError::cancelled, std::nullopt};
    const auto error = transferErrorOf(failure);
    if (!error)
        return {OriginState::failed, TransferError::timeout, std::nullopt};
    record(TransferAudit::failed, session.peerName, session.address, 0);
    return {OriginState::failed, *error, std::nullopt};
}

TransferOrigin::SessionEnd TransferOrigin::runSession(const std::shared_ptr<ByteStream>& stream, const IPAddr& remote)
{
    Session session;
    session.stream = stream;
    session.address = remote.text();
    setState(OriginState::authenticating);

    Bytes hello, helloOk;
    try {
        hello = readPlain(*stream, m_o.stepTimeout);
    } catch (...) {
        return ruleA(std::current_exception());
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_pinStatus != PinStatus::live) {
            const auto e = m_pinStatus == PinStatus::locked ? TransferError::tooManyAttempts : TransferError::pinExpired;
            return {OriginState::waiting, e, e};
        }
        if (m_clock->millis() - m_createdAt >= static_cast<int64_t>(std::llround(m_o.pinLife * 1000)))
            return {OriginState::waiting, TransferError::pinExpired, TransferError::pinExpired};
    }
    Handshake::Hello parsed;
    try {
        parsed = Handshake::parseHello(hello);
    } catch (const TransferException& e) {
        return {OriginState::waiting, e.error(), e.error()};
    }
    const bool tagged = std::any_of(parsed.sessionTag.begin(), parsed.sessionTag.end(), [](uint8_t b) { return b != 0; });
    if (tagged && !Wire::constantTimeEquals(parsed.sessionTag, m_tag))
        return {OriginState::waiting, TransferError::pinExpired, TransferError::pinExpired};
    if (!Wire::constantTimeEquals(parsed.accountTag, Wire::accountTag(m_accountId, parsed.destinationNonce)))
        return refuse(TransferError::accountMismatch, session.address);
    session.peerName = parsed.deviceName;
    try {
        helloOk = Handshake::helloOk(m_o.randomBytes(16), m_deviceName);
        sendPlain(*stream, helloOk, m_o.stepTimeout);
    } catch (...) {
        return ruleA(std::current_exception());
    }

    Bytes transcript;
    try {
        Pake pake(true, m_pin, m_o.pakeRandom ? m_o.pakeRandom() : nullptr, m_o.pakeGroup);
        const Bytes d1 = readPlain(*stream, m_o.stepTimeout);
        const Bytes o1 = pake.createRound1();
        sendPlain(*stream, o1, m_o.stepTimeout);
        pake.validateRound1(d1);
        const Bytes o2 = pake.createRound2();
        const Bytes d2 = readPlain(*stream, m_o.stepTimeout);
        pake.validateRound2(d2);
        sendPlain(*stream, o2, m_o.stepTimeout);
        Bytes k = pake.keyingMaterial();
        transcript = KeySchedule::transcript({hello, helloOk, d1, o1, d2, o2});
        const auto keys = KeySchedule::keys(k, transcript, m_accountId);
        SecureRandom::wipe(k);
        session.channel = std::make_shared<SecureChannel>(stream, keys.originToDestination, keys.destinationToOrigin);
    } catch (const TransferException& e) {
        if (e.error() == TransferError::wrongPin || e.error() == TransferError::badMessage)
            return refuse(TransferError::wrongPin, session.address);
        return ruleA(std::current_exception());
    } catch (...) {
        return ruleA(std::current_exception());
    }

    try {
        const auto confirm = withTimeout(m_o.stepTimeout, TransferError::timeout,
                                         [&](const platform::CancelToken& t) { return session.channel->receive(t); });
        if (confirm.type != Wire::confirm
            || !Wire::constantTimeEquals(confirm.payload, KeySchedule::confirmPayload(KeySchedule::From::Destination, transcript)))
            return refuse(TransferError::wrongPin, session.address);
    } catch (const TransferException& e) {
        if (e.error() == TransferError::integrity || e.error() == TransferError::badMessage)
            return refuse(TransferError::wrongPin, session.address);
        return ruleA(std::current_exception());
    } catch (...) {
        return ruleA(std::current_exception());
    }
    {
        std::lock_guard lock(m_mutex);
        m_pinStatus = PinStatus::used;
    }
    stopListening();
    try {
        session.channel->send(Wire::confirm, KeySchedule::confirmPayload(KeySchedule::From::Origin, transcript));
        return runAfterConfirmation(session);
    } catch (...) {
        return ruleD(session, std::current_exception());
    }
}

TransferOrigin::SessionEnd TransferOrigin::runAfterConfirmation(Session& session)
{
    // The watch: one read that ends when the destination sends anything or the connection goes.
    SocketTools::queue().post([channel = session.channel, watch = session.watch, ended = session.watchEnded] {
        try {
            watch->opened = channel->receive();
        } catch (...) {
            watch->failure = std::current_exception();
        }
        ended->fulfill(true);
    });
    if (SessionEnd end = awaitApproval(session); end.state != OriginState::sending)
        return end;
    if (SessionEnd end = sendContents(session); end.state != OriginState::sending)
        return end;
    return awaitReceipt(session);
}

TransferOrigin::SessionEnd TransferOrigin::awaitApproval(Session& session)
{
    auto approval = std::make_shared<OneShot<bool>>();
    std::function<void(ApprovalRequest)> ask;
    {
        std::lock_guard lock(m_mutex);
        m_approval = approval;
        ask = m_onApprovalRequested;
    }
    setState(OriginState::awaitingApproval);
    if (ask)
        report([&] { ask(ApprovalRequest{session.peerName, session.address}); });

    auto race = std::make_shared<OneShot<Race>>();
    approval->then([race](bool allowed) { race->fulfill(Decision{allowed}); });
    session.watchEnded->then([race](bool) { race->fulfill(WatchEnded{}); });
    const auto timer = fulfilLater(race, m_o.approvalTimeout, Race(TimedOut{}));
    const Race decided = race->wait();
    platform::Alarms::shared().cancel(timer);

    if (sessionWasCancelled())
        return {OriginState::cancelled, TransferError::cancelled, std::nullopt};
    const SessionEnd declined{OriginState::declined, TransferError::declined, std::nullopt};
    if (std::holds_alternative<WatchEnded>(decided)) {
        record(TransferAudit::declined, session.peerName, session.address, 0);
        return declined;
    }
    if (std::holds_alternative<TimedOut>(decided) || !std::get<Decision>(decided).allowed) {
        try {
            withTimeout(2, TransferError::timeout,
                        [&](const platform::CancelToken& t) { session.channel->send(Wire::deny, {}, t); });
        } catch (const std::exception&) {
        }
        record(TransferAudit::declined, session.peerName, session.address, 0);
        return declined;
    }
    setState(OriginState::sending);
    sendWithin(*session.channel, m_o.stepTimeout, Wire::allow, ByteView());
    return {OriginState::sending, TransferError::none, std::nullopt};
}

TransferOrigin::SessionEnd TransferOrigin::sendContents(Session& session)
{
    const SessionEnd failed{OriginState::failed, TransferError::cancelled, std::nullopt};
    try {
        session.contents = m_contents();
    } catch (...) {
        // The provider's own error stays here: the destination learns only that it ended.
        trySendErr(*session.stream, TransferError::cancelled);
        record(TransferAudit::failed, session.peerName, session.address, 0);
        return failed;
    }
    const ByteView json = session.contents->bytes();
    if (json.size() > Wire::maxContents) {
        trySendErr(*session.stream, TransferError::tooLarge);
        record(TransferAudit::failed, session.peerName, session.address, 0);
        return {OriginState::failed, TransferError::tooLarge, std::nullopt};
    }
    session.meta = Contents::meta(json, session.contents->itemCount, m_o.chunkSize);
    const ContentsMeta& meta = session.meta;
    sendWithin(*session.channel, m_o.stepTimeout, Wire::meta, meta.toPayload());
    std::function<void(TransferProgress)> progress;
    {
        std::lock_guard lock(m_mutex);
        progress = m_onProgress;
    }
    if (progress)
        report([&] { progress({TransferPhase::transferring, 0, meta.totalLength}); });
    for (int64_t i = 0; i < meta.chunkCount; ++i) {
        if (session.watchEnded->peek()) {
            // Ended by this side's cancel (which closes the connection) or by the destination.
            if (sessionWasCancelled())
                return {OriginState::cancelled, TransferError::cancelled, std::nullopt};
            record(TransferAudit::failed, session.peerName, session.address, session.contents->itemCount);
            return failed;
        }
        const int64_t from = i * meta.chunkSize;
        const int64_t to = std::min(from + meta.chunkSize, meta.totalLength);
        // The chunk goes from the document's own buffer into the frame: no copy of its own.
        sendWithin(*session.channel, m_o.stepTimeout, Wire::chunk, Wire::be32(static_cast<uint32_t>(i)),
                   ByteView(json.data() + from, static_cast<size_t>(to - from)));
        if (progress)
            report([&] { progress({TransferPhase::transferring, to, meta.totalLength}); });
    }
    sendWithin(*session.channel, m_o.stepTimeout, Wire::end,
               Contents::endPayload(static_cast<uint32_t>(meta.chunkCount), meta.sha256));
    return {OriginState::sending, TransferError::none, std::nullopt};
}

TransferOrigin::SessionEnd TransferOrigin::awaitReceipt(Session& session)
{
    auto answered = std::make_shared<OneShot<bool>>();
    session.watchEnded->then([answered](bool) { answered->fulfill(true); });
    const auto timer = fulfilLater(answered, m_o.idleTimeout, false);
    const bool arrived = answered->wait();
    platform::Alarms::shared().cancel(timer);
    if (!arrived)
        return ruleD(session, std::make_exception_ptr(TransferException(TransferError::timeout)));
    if (session.watch->failure)
        return ruleD(session, session.watch->failure);
    const auto& frame = *session.watch->opened;
    const int64_t items = session.contents->itemCount;
    if (frame.type == Wire::received && Wire::constantTimeEquals(frame.payload, session.meta.sha256)) {
        record(TransferAudit::completed, session.peerName, session.address, items);
        std::function<void(TransferProgress)> progress;
        {
            std::lock_guard lock(m_mutex);
            progress = m_onProgress;
        }
        if (progress)
            report([&] { progress({TransferPhase::done, session.meta.totalLength, session.meta.totalLength}); });
        return {OriginState::done, TransferError::none, std::nullopt};
    }
    record(TransferAudit::failed, session.peerName, session.address, items);
    return {OriginState::failed, frame.type == Wire::cancel ? TransferError::cancelled : TransferError::integrity,
            std::nullopt};
}

} // namespace ostrel::pairing
