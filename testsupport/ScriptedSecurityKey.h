#pragma once
// A security key for tests, spoken to by libfido2 through the security-key layer's link seam:
// the CTAPHID framing of its USB HID reports (INIT, CBOR, CANCEL, KEEPALIVE) and the CTAP2
// commands a sign-in uses (getInfo, getAssertion), answered with a software P-256 key. It has
// no PIN. It can refuse with a CTAP2 status, or wait for a touch that never comes until the
// request is cancelled.

#include "OstrelPlatform/SecurityKeys.h"
#include "testsupport/SoftPasskey.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testsupport {

class ScriptedSecurityKey : public platform::SecurityKeyLink {
public:
    explicit ScriptedSecurityKey(SoftPasskey& passkey) : m_passkey(passkey) {}

    // What the key does with the next assertion: sign it, refuse it with a CTAP2 status, or
    // wait for a touch until the request is cancelled.
    enum class Behaviour { Sign, Refuse, WaitForTouch };
    void behave(Behaviour behaviour, uint8_t status = 0x2e)
    {
        std::lock_guard lock(m_lock);
        m_behaviour = behaviour;
        m_status = status;
    }
    // Whether the key leaves the credential id out of its answer (allowed with an allow list).
    void omitCredentialId(bool omit) { m_omitId = omit; }

    // What the last assertion asked for.
    struct Asked {
        std::string rpId;
        Bytes clientDataHash;
        std::vector<Bytes> allowList;
    };
    std::optional<Asked> lastAsked() const;

    bool open() override;
    void close() override;
    int read(uint8_t* buffer, size_t size, int milliseconds) override;
    int write(const uint8_t* buffer, size_t size) override;

private:
    void handle(uint32_t channel, uint8_t command, const Bytes& payload);   // with m_lock held
    void reply(uint32_t channel, uint8_t command, const Bytes& payload);    // with m_lock held
    Bytes getInfo() const;
    Bytes getAssertion(const Bytes& request);                               // with m_lock held

    SoftPasskey& m_passkey;
    bool m_omitId = false;
    mutable std::mutex m_lock;   // guards everything below; read() waits on m_ready
    std::condition_variable m_ready;
    Behaviour m_behaviour = Behaviour::Sign;
    uint8_t m_status = 0x2e;
    std::deque<std::vector<uint8_t>> m_out;   // reports for the host
    // The message being received.
    uint32_t m_inChannel = 0;
    uint8_t m_inCommand = 0;
    size_t m_inLength = 0;
    Bytes m_in;
    uint32_t m_nextChannel = 1;
    bool m_waiting = false;        // a touch is awaited (keepalives go out)
    uint32_t m_waitingChannel = 0;
    std::optional<Asked> m_asked;
};

} // namespace ostrel::testsupport
