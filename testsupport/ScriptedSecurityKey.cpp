#include "testsupport/ScriptedSecurityKey.h"

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <variant>

namespace ostrel::testsupport {

namespace {

constexpr size_t Report = 64;
constexpr uint8_t CmdInit = 0x86, CmdCbor = 0x90, CmdCancel = 0x91, CmdKeepalive = 0xbb, CmdError = 0xbf;
constexpr uint32_t Broadcast = 0xffffffff;

// The little of CBOR a key needs: unsigned and negative integers, byte and text strings,
// arrays, maps with integer or text keys, and booleans.
// A map is a list of entries rather than of std::pair: a pair of a type still being defined
// cannot sit in the variant (clang checks the alternatives' completeness there).
struct Cbor;
struct CborEntry;
using CborMap = std::vector<CborEntry>;
struct Cbor {
    std::variant<int64_t, Bytes, std::string, std::vector<Cbor>, CborMap, bool> value;

    const Cbor* at(int64_t key) const;
    const Cbor* at(const std::string& key) const;
};
struct CborEntry {
    Cbor key;
    Cbor value;
};

const Cbor* Cbor::at(int64_t key) const
{
    if (const auto* map = std::get_if<CborMap>(&value))
        for (const auto& [k, v] : *map)
            if (const auto* number = std::get_if<int64_t>(&k.value); number && *number == key)
                return &v;
    return nullptr;
}

const Cbor* Cbor::at(const std::string& key) const
{
    if (const auto* map = std::get_if<CborMap>(&value))
        for (const auto& [k, v] : *map)
            if (const auto* text = std::get_if<std::string>(&k.value); text && *text == key)
                return &v;
    return nullptr;
}

void head(Bytes& out, uint8_t major, uint64_t value)
{
    if (value < 24) {
        out.push_back(static_cast<uint8_t>(major << 5 | value));
    } else if (value < 0x100) {
        out.push_back(static_cast<uint8_t>(major << 5 | 24));
        out.push_back(static_cast<uint8_t>(value));
    } else {
        out.push_back(static_cast<uint8_t>(major << 5 | 25));
        out.push_back(static_cast<uint8_t>(value >> 8));
        out.push_back(static_cast<uint8_t>(value));
    }
}

void encode(Bytes& out, const Cbor& item)
{
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int64_t>) {
                if (v >= 0)
                    head(out, 0, static_cast<uint64_t>(v));
                else
                    head(out, 1, static_cast<uint64_t>(-1 - v));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                head(out, 2, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, std::string>) {
                head(out, 3, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, std::vector<Cbor>>) {
                head(out, 4, v.size());
                for (const auto& element : v)
                    encode(out, element);
            } else if constexpr (std::is_same_v<T, CborMap>) {
                head(out, 5, v.size());
                for (const auto& [key, element] : v) {
                    encode(out, key);
                    encode(out, element);
                }
            } else {
                out.push_back(v ? 0xf5 : 0xf4);
            }
        },
        item.value);
}

Cbor decode(const Bytes& in, size_t& at)
{
    if (at >= in.size())
        throw std::runtime_error("CBOR: short");
    const uint8_t first = in[at++];
    const uint8_t major = first >> 5, info = first & 0x1f;
    if (first == 0xf5 || first == 0xf4)
        return Cbor{first == 0xf5};
    uint64_t value = info;
    if (info >= 24) {
        const size_t bytes = size_t{1} << (info - 24);
        value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value = value << 8 | in.at(at++);
    }
    switch (major) {
    case 0: return Cbor{static_cast<int64_t>(value)};
    case 1: return Cbor{-1 - static_cast<int64_t>(value)};
    case 2:
    case 3: {
        if (at + value > in.size())
            throw std::runtime_error("CBOR: short string");
        const auto begin = in.begin() + static_cast<long>(at);
        at += value;
        if (major == 2)
            return Cbor{Bytes(begin, begin + static_cast<long>(value))};
        return Cbor{std::string(begin, begin + static_cast<long>(value))};
    }
    case 4: {
        std::vector<Cbor> items;
        for (uint64_t i = 0; i < value; ++i)
            items.push_back(decode(in, at));
        return Cbor{std::move(items)};
    }
    case 5: {
        CborMap map;
        for (uint64_t i = 0; i < value; ++i) {
            Cbor key = decode(in, at);
            map.push_back({std::move(key), decode(in, at)});
        }
        return Cbor{std::move(map)};
    }
    default: throw std::runtime_error("CBOR: unsupported item");
    }
}

Cbor text(const char* t)
{
    return Cbor{std::string(t)};
}

} // namespace

std::optional<ScriptedSecurityKey::Asked> ScriptedSecurityKey::lastAsked() const
{
    std::lock_guard lock(m_lock);
    return m_asked;
}

bool ScriptedSecurityKey::open()
{
    return true;
}

void ScriptedSecurityKey::close() {}

int ScriptedSecurityKey::write(const uint8_t* buffer, size_t size)
{
    // libfido2 puts the report id (0) in front of each 64-byte report.
    if (size != Report + 1)
        return -1;
    const uint8_t* report = buffer + 1;
    std::lock_guard lock(m_lock);
    const uint32_t channel = uint32_t(report[0]) << 24 | uint32_t(report[1]) << 16 | uint32_t(report[2]) << 8 | report[3];
    if (report[4] & 0x80) {
        m_inChannel = channel;
        m_inCommand = report[4];
        m_inLength = size_t(report[5]) << 8 | report[6];
        m_in.assign(report + 7, report + 7 + std::min(m_inLength, Report - 7));
    } else {
        const size_t left = m_inLength - m_in.size();
        m_in.insert(m_in.end(), report + 5, report + 5 + std::min(left, Report - 5));
    }
    if (m_in.size() >= m_inLength)
        handle(m_inChannel, m_inCommand, m_in);
    m_ready.notify_all();
    return static_cast<int>(size);
}

int ScriptedSecurityKey::read(uint8_t* buffer, size_t size, int milliseconds)
{
    std::unique_lock lock(m_lock);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 60000 : milliseconds);
    while (m_out.empty()) {
        if (m_waiting) {
            // Waiting for a touch: a keepalive every 50 ms, as a real key sends, until cancelled.
            if (!m_ready.wait_for(lock, std::chrono::milliseconds(50), [&] { return !m_out.empty(); }) && m_waiting)
                reply(m_waitingChannel, CmdKeepalive, Bytes{0x02});
            continue;
        }
        if (!m_ready.wait_until(lock, deadline, [&] { return !m_out.empty() || m_waiting; }))
            return -1;
    }
    const auto report = m_out.front();
    m_out.pop_front();
    const size_t n = std::min(size, report.size());
    std::memcpy(buffer, report.data(), n);
    return static_cast<int>(n);
}

void ScriptedSecurityKey::reply(uint32_t channel, uint8_t command, const Bytes& payload)
{
    size_t sent = 0;
    uint8_t sequence = 0;
    bool first = true;
    do {
        std::vector<uint8_t> report(Report, 0);
        report[0] = uint8_t(channel >> 24);
        report[1] = uint8_t(channel >> 16);
        report[2] = uint8_t(channel >> 8);
        report[3] = uint8_t(channel);
        size_t at;
        if (first) {
            report[4] = command;
            report[5] = uint8_t(payload.size() >> 8);
            report[6] = uint8_t(payload.size());
            at = 7;
            first = false;
        } else {
            report[4] = sequence++;
            at = 5;
        }
        const size_t n = std::min(payload.size() - sent, Report - at);
        std::memcpy(report.data() + at, payload.data() + sent, n);
        sent += n;
        m_out.push_back(std::move(report));
    } while (sent < payload.size());
}

void ScriptedSecurityKey::handle(uint32_t channel, uint8_t command, const Bytes& payload)
{
    if (command == CmdInit) {
        Bytes answer(payload.begin(), payload.begin() + std::min<size_t>(8, payload.size()));
        const uint32_t given = channel == Broadcast ? m_nextChannel++ : channel;
        for (int shift = 24; shift >= 0; shift -= 8)
            answer.push_back(uint8_t(given >> shift));
        answer.insert(answer.end(), {2, 1, 0, 0, 0x04 | 0x08});   // protocol 2, version, CBOR, no U2F
        reply(channel, CmdInit, answer);
        return;
    }
    if (command == CmdCancel) {
        if (m_waiting) {
            m_waiting = false;
            reply(m_waitingChannel, CmdCbor, Bytes{0x2d});   // keepalive cancel
        }
        return;
    }
    if (command != CmdCbor || payload.empty()) {
        reply(channel, CmdError, Bytes{0x01});
        return;
    }
    const uint8_t ctap = payload[0];
    if (ctap == 0x04) {
        Bytes answer{0x00};
        const Bytes info = getInfo();
        answer.insert(answer.end(), info.begin(), info.end());
        reply(channel, CmdCbor, answer);
    } else if (ctap == 0x02) {
        if (m_behaviour == Behaviour::WaitForTouch) {
            getAssertion(Bytes(payload.begin() + 1, payload.end()));
            m_waiting = true;
            m_waitingChannel = channel;
            return;
        }
        if (m_behaviour == Behaviour::Refuse) {
            getAssertion(Bytes(payload.begin() + 1, payload.end()));
            reply(channel, CmdCbor, Bytes{m_status});
            return;
        }
        Bytes answer{0x00};
        const Bytes signed_ = getAssertion(Bytes(payload.begin() + 1, payload.end()));
        answer.insert(answer.end(), signed_.begin(), signed_.end());
        reply(channel, CmdCbor, answer);
    } else {
        reply(channel, CmdCbor, Bytes{0x01});   // invalid command
    }
}

Bytes ScriptedSecurityKey::getInfo() const
{
    Bytes out;
    encode(out, Cbor{CborMap{
                    {Cbor{int64_t{1}}, Cbor{std::vector<Cbor>{text("FIDO_2_0")}}},
                    {Cbor{int64_t{3}}, Cbor{Bytes(16, 0x5a)}},
                    {Cbor{int64_t{4}}, Cbor{CborMap{{text("rk"), Cbor{true}}, {text("up"), Cbor{true}}}}},
                    {Cbor{int64_t{5}}, Cbor{int64_t{1200}}},
                }});
    return out;
}

Bytes ScriptedSecurityKey::getAssertion(const Bytes& request)
{
    size_t at = 0;
    const Cbor asked = decode(request, at);
    Asked record;
    if (const auto* rp = asked.at(1))
        record.rpId = std::get<std::string>(rp->value);
    if (const auto* hash = asked.at(2))
        record.clientDataHash = std::get<Bytes>(hash->value);
    if (const auto* list = asked.at(3))
        for (const auto& entry : std::get<std::vector<Cbor>>(list->value))
            if (const auto* id = entry.at("id"))
                record.allowList.push_back(std::get<Bytes>(id->value));
    m_asked = record;
    auto [data, signature] = m_passkey.signFor(record.rpId, record.clientDataHash);
    CborMap answer;
    if (!m_omitId)
        answer.emplace_back(Cbor{int64_t{1}},
                            Cbor{CborMap{{text("id"), Cbor{m_passkey.credentialId()}}, {text("type"), text("public-key")}}});
    answer.emplace_back(Cbor{int64_t{2}}, Cbor{std::move(data)});
    answer.emplace_back(Cbor{int64_t{3}}, Cbor{std::move(signature)});
    Bytes out;
    encode(out, Cbor{std::move(answer)});
    return out;
}

} // namespace ostrel::testsupport
