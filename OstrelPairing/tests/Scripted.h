#pragma once
// Test peers built from the protocol's pieces, so a test can make one side behave well or
// badly step by step: a destination that connects to a real origin, and the helpers both use.

#include "OstrelPairing/KeySchedule.h"
#include "OstrelPairing/Pake.h"
#include "OstrelPairing/SecureChannel.h"
#include "OstrelPairing/TcpClient.h"
#include "OstrelPairing/TransferRecords.h"
#include "OstrelPairing/Wire.h"

#include "ManualClock.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace ostrel::pairing::testing {

inline constexpr const char* Account = "4b1c2d3e-aaaa-4bbb-8ccc-0123456789ab";

// Options for tests on loopback: a port the system picks, no timer, no beacons, the clock given.
inline TransferOptions loopbackOptions(std::shared_ptr<ManualClock> clock)
{
    TransferOptions o;
    o.allowLoopback = true;
    o.port = 0;
    o.autoTick = false;
    o.announce = false;
    o.clock = std::move(clock);
    o.stepTimeout = 5;
    o.approvalTimeout = 10;
    o.idleTimeout = 5;
    return o;
}

// A JSON document of about `length` bytes that the receiving side accepts, with `hosts` clients.
inline Bytes vaultDocument(size_t length, int hosts = 2)
{
    std::string json = R"({"version":1,"clients":[)";
    for (int i = 0; i < hosts; ++i)
        json += std::string(i ? "," : "") + R"({"protocol":"ssh","name":"h)" + std::to_string(i) + R"("})";
    json += R"(,{"protocol":"local"}],"folders":[{}],"pad":")";
    const size_t tail = 2;
    if (json.size() + tail < length)
        json += std::string(length - json.size() - tail, 'p');
    json += "\"}";
    return toBytes(json);
}

// What a scripted destination met.
struct Handshaken {
    std::shared_ptr<SocketStream> stream;
    std::shared_ptr<SecureChannel> channel;   // null when refused
    std::optional<TransferError> refusal;     // the origin's error body
    Bytes hello;
};

struct DestinationScript {
    std::string pin;
    std::string account = Account;
    std::optional<Bytes> tag;
    std::string name = "Scripted";
    // Runs once the keys exist, before the destination's confirm is sent.
    std::function<void()> beforeConfirm;
};

// Connects to an origin on loopback and runs the destination's steps up to the origin's confirm.
inline Handshaken handshakeAsDestination(int port, const DestinationScript& script)
{
    Handshaken out;
    out.stream = TcpClient::connect("127.0.0.1", port, true, 5).stream;
    auto& stream = *out.stream;
    auto readPlain = [&]() -> std::optional<Bytes> {
        Bytes body = Wire::readBody(stream, Wire::maxFrameBody);
        if (const auto error = Wire::isErr(body)) {
            out.refusal = *error;
            return std::nullopt;
        }
        return body;
    };
    const Bytes nonce(16, 0x5C);
    out.hello = Handshake::hello(script.tag, nonce, script.account, script.name);
    Wire::writeBody(stream, out.hello);
    const auto helloOk = readPlain();
    if (!helloOk)
        return out;
    Pake pake(false, script.pin, nullptr, PakeGroup::nist3072());
    const Bytes d1 = pake.createRound1();
    Wire::writeBody(stream, d1);
    const auto o1 = readPlain();
    if (!o1)
        return out;
    pake.validateRound1(*o1);
    const Bytes d2 = pake.createRound2();
    Wire::writeBody(stream, d2);
    const auto o2 = readPlain();
    if (!o2)
        return out;
    pake.validateRound2(*o2);
    const Bytes t = KeySchedule::transcript({out.hello, *helloOk, d1, *o1, d2, *o2});
    const auto keys = KeySchedule::keys(pake.keyingMaterial(), t, script.account);
    auto channel = std::make_shared<SecureChannel>(out.stream, keys.destinationToOrigin, keys.originToDestination);
    if (script.beforeConfirm)
        script.beforeConfirm();
    channel->send(Wire::confirm, KeySchedule::confirmPayload(KeySchedule::From::Destination, t));
    try {
        const auto confirm = channel->receive();
        if (confirm.type == Wire::confirm && confirm.payload == KeySchedule::confirmPayload(KeySchedule::From::Origin, t))
            out.channel = channel;
    } catch (const TransferException& e) {
        out.refusal = e.error();
    }
    return out;
}

// Collects what an origin or a side reports, and waits for it.
template <class T> class Events {
public:
    void add(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            m_values.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    std::vector<T> values() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    bool waitFor(const std::function<bool(const std::vector<T>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_values); });
    }
    bool waitForValue(const T& value, std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return waitFor([&](const std::vector<T>& v) { return std::find(v.begin(), v.end(), value) != v.end(); }, limit);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_values;
};

} // namespace ostrel::pairing::testing
