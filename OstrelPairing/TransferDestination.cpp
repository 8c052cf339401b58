#include "OstrelPairing/TransferDestination.h"

#include "OstrelPairing/Contents.h"
#include "OstrelPairing/KeySchedule.h"
#include "OstrelPairing/Pake.h"
#include "OstrelPairing/SecureChannel.h"
#include "OstrelPairing/SecureRandom.h"
#include "OstrelPairing/TcpClient.h"
#include "OstrelPairing/TimeLimits.h"
#include "OstrelPairing/TransferPin.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>

namespace ostrel::pairing {

void TransferReceipt::wipe()
{
    SecureRandom::wipe(m_contents);
}

namespace TransferDestination {

namespace {

std::optional<int> validPort(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    else if (!text.empty() && text.front() == '-')
        return std::nullopt;   // a sign is allowed, but no negative value is a port
    if (text.empty())
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

void report(const Progress& progress, TransferPhase phase, int64_t done, int64_t total)
{
    if (progress)
        progress({phase, done, total});
}

Bytes readPlain(ByteStream& stream, double limit, const platform::CancelToken& cancel)
{
    Bytes body = withTimeout(limit, TransferError::timeout,
                             [&](const platform::CancelToken& t) { return Wire::readBody(stream, Wire::maxFrameBody, t); },
                             cancel);
    Wire::throwIfErr(body);
    return body;
}

SecureChannel::Opened receiveSealed(SecureChannel& channel, double limit, const platform::CancelToken& cancel)
{
    return withTimeout(limit, TransferError::timeout, [&](const platform::CancelToken& t) { return channel.receive(t); },
                       cancel);
}

SecureChannel::Opened expect(SecureChannel& channel, uint8_t type, double limit, const platform::CancelToken& cancel)
{
    auto frame = receiveSealed(channel, limit, cancel);
    if (frame.type != type)
        throw TransferException(TransferError::badMessage);
    return frame;
}

// What one call holds that failures must clean up.
struct Run {
    std::shared_ptr<SecureChannel> channel;   // set once the first sealed frame is made
    std::unique_ptr<Contents::Assembler> assembler;
};

std::shared_ptr<TransferReceipt> session(Run& r, const std::shared_ptr<ByteStream>& stream, const std::string& peerAddress,
                                         const DestinationRequest& request, const TransferOptions& o,
                                         const Progress& progress, const platform::CancelToken& cancel)
{
    report(progress, TransferPhase::securing, 0, 0);
    const std::string account = Wire::normalizeAccount(request.accountId);
    const Bytes nonce = o.randomBytes(16);
    const Bytes hello = Handshake::hello(request.sessionTag, nonce, account, request.deviceName);
    Wire::writeBody(*stream, hello, cancel);
    const Bytes helloOk = readPlain(*stream, o.stepTimeout, cancel);
    const std::string peerName = Handshake::parseHelloOk(helloOk).deviceName;

    Pake pake(false, request.pin, o.pakeRandom ? o.pakeRandom() : nullptr, o.pakeGroup);
    const Bytes d1 = pake.createRound1();
    Wire::writeBody(*stream, d1, cancel);
    const Bytes o1 = readPlain(*stream, o.stepTimeout, cancel);
    pake.validateRound1(o1);
    const Bytes d2 = pake.createRound2();
    Wire::writeBody(*stream, d2, cancel);
    const Bytes o2 = readPlain(*stream, o.stepTimeout, cancel);
    pake.validateRound2(o2);
    Bytes k = pake.keyingMaterial();
    const Bytes transcript = KeySchedule::transcript({hello, helloOk, d1, o1, d2, o2});
    const auto keys = KeySchedule::keys(k, transcript, account);
    SecureRandom::wipe(k);

    r.channel = std::make_shared<SecureChannel>(stream, keys.destinationToOrigin, keys.originToDestination);
    r.channel->send(Wire::confirm, KeySchedule::confirmPayload(KeySchedule::From::Destination, transcript), cancel);
    const auto confirm = receiveSealed(*r.channel, o.stepTimeout, cancel);
    if (confirm.type != Wire::confirm
        || !Wire::constantTimeEquals(confirm.payload, KeySchedule::confirmPayload(KeySchedule::From::Origin, transcript)))
        throw TransferException(TransferError::wrongPin);

    report(progress, TransferPhase::waitingForAllow, 0, 0);
    const auto answer = receiveSealed(*r.channel, o.approvalTimeout + 30, cancel);
    if (answer.type == Wire::deny)
        throw TransferException(TransferError::declined);
    if (answer.type != Wire::allow)
        throw TransferException(TransferError::badMessage);

    const ContentsMeta meta = ContentsMeta::parse(expect(*r.channel, Wire::meta, o.idleTimeout, cancel).payload);
    r.assembler = std::make_unique<Contents::Assembler>(meta);
    report(progress, TransferPhase::transferring, 0, meta.totalLength);
    for (int64_t i = 0; i < meta.chunkCount; ++i) {
        auto chunk = expect(*r.channel, Wire::chunk, o.idleTimeout, cancel);
        r.assembler->add(chunk.payload);
        SecureRandom::wipe(chunk.payload);
        report(progress, TransferPhase::transferring, r.assembler->received(), meta.totalLength);
    }
    Bytes contents = r.assembler->finish(expect(*r.channel, Wire::end, o.idleTimeout, cancel).payload);
    Contents::Inspection inspection;
    try {
        inspection = Contents::inspect(contents);
    } catch (...) {
        SecureRandom::wipe(contents);
        throw;
    }
    auto receipt = std::make_shared<TransferReceipt>(
        std::move(contents), inspection.itemCount,
        TransferAudit{"destination", TransferAudit::completed, peerName, peerAddress, o.now(), inspection.itemCount});
    r.channel->send(Wire::received, meta.sha256, cancel);
    report(progress, TransferPhase::done, meta.totalLength, meta.totalLength);
    return receipt;
}

} // namespace

std::optional<std::pair<std::string, int>> parseTarget(const std::optional<std::string>& typed)
{
    if (!typed)
        return std::nullopt;
    const std::string text = platform::Text::trimWhitespace(*typed);
    if (text.empty())
        return std::nullopt;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close == 1)
            return std::nullopt;
        const std::string host = text.substr(1, close - 1);
        const std::string_view rest = std::string_view(text).substr(close + 1);
        if (rest.empty())
            return std::pair{host, Wire::defaultPort};
        if (rest.front() != ':')
            return std::nullopt;
        const auto port = validPort(rest.substr(1));
        return port ? std::optional(std::pair{host, *port}) : std::nullopt;
    }
    const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    if (colons == 0)
        return std::pair{text, Wire::defaultPort};
    if (colons == 1) {
        const size_t at = text.find(':');
        if (at == 0)
            return std::nullopt;
        const auto port = validPort(std::string_view(text).substr(at + 1));
        return port ? std::optional(std::pair{text.substr(0, at), *port}) : std::nullopt;
    }
    if (IPAddr::parse(text))
        return std::pair{text, Wire::defaultPort};
    return std::nullopt;
}

std::shared_ptr<TransferReceipt> receive(const DestinationRequest& request, const TransferOptions& options,
                                         const Progress& progress, const platform::CancelToken& cancel)
{
    const auto pin = TransferPin::normalize(request.pin);
    if (!pin)
        throw TransferException(TransferError::badPinFormat);
    report(progress, TransferPhase::connecting, 0, 0);
    std::optional<TcpClient::Connected> connected;
    try {
        connected = TcpClient::connect(request.host, request.port, options.allowLoopback, options.connectTimeout, cancel);
    } catch (const CancelledError&) {
        throw TransferException(TransferError::cancelled);
    }
    DestinationRequest normalised = request;
    normalised.pin = *pin;
    try {
        auto receipt = run(connected->stream, connected->address.text(), normalised, options, progress, cancel);
        connected->stream->close();
        return receipt;
    } catch (...) {
        connected->stream->close();
        throw;
    }
}

std::shared_ptr<TransferReceipt> run(const std::shared_ptr<ByteStream>& stream, const std::string& peerAddress,
                                     const DestinationRequest& request, const TransferOptions& options,
                                     const Progress& progress, const platform::CancelToken& cancel)
{
    Run r;
    try {
        return session(r, stream, peerAddress, request, options, progress, cancel);
    } catch (const CancelledError&) {
        if (r.assembler)
            r.assembler->wipe();
        if (r.channel) {
            // The origin is told; the caller's token is already cancelled, so this write has a
            // limit of its own, and its failure changes nothing.
            try {
                withTimeout(1, TransferError::timeout,
                            [&](const platform::CancelToken& t) { r.channel->send(Wire::cancel, {}, t); });
            } catch (const std::exception&) {
            }
        }
        throw TransferException(TransferError::cancelled);
    } catch (...) {
        if (r.assembler)
            r.assembler->wipe();
        throw;
    }
}

} // namespace TransferDestination

} // namespace ostrel::pairing
