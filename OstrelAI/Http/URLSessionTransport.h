#pragma once
// The AI transport on the platform's HTTP client (libcurl): the head is handed back as soon as
// the last non-1xx head is complete, the body follows as a channel of chunks as they arrive.
// No redirect is followed, no cookie kept, nothing cached; certificates are checked. Any number
// of requests may be in flight. The caller's cancellation, and the consumer letting go of the
// body, cancel the transfer and report the cancellation error, never a TransportError.
//
// Limits: 60 seconds to connect, 600 seconds without a byte, a day for a whole transfer. A
// transfer pauses while more than PauseAbove bytes wait unread, and goes on as the reader takes
// them, so a provider that sends without end cannot fill memory.
//
// Tests run every transport in a loopback mode (setTestOptions): provider host names are mapped
// to 127.0.0.1 (TLS still checks the name against the test certificate), only loopback
// addresses are ever connected to, and any other name is refused before a look-up, so nothing
// leaves the machine.

#include "OstrelAI/Http/AiTransport.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::ai {

class URLSessionTransport : public AiTransport {
public:
    static constexpr size_t PauseAbove = 4u << 20;

    struct Options {
        // A PEM file of the only certificates to trust (a test's own); none: the system's.
        std::optional<std::string> trustedCertificates;
        // The loopback test mode: these names connect to 127.0.0.1, on this port when one is
        // given (so a provider's fixed address on 443 reaches a test server), else on the
        // address's own port.
        std::optional<std::vector<std::string>> loopbackHosts;
        std::optional<uint16_t> loopbackPort;
        // Asked for each connection's address (4 or 16 bytes); a refused connection fails the
        // request with AiError(refusal, config).
        std::function<bool(ByteView address)> allowsAddress;
        std::string refusal;
    };

    // With the process's test options when they are set, else the defaults.
    URLSessionTransport();
    explicit URLSessionTransport(Options options);
    ~URLSessionTransport() override;

    AiResponse send(const AiRequest& request, const CancelToken& cancel) override;

    // Test-only: the options every transport made without its own takes from now on, and the
    // loopback mapping the guard's look-ups answer from. None ends the mode.
    static void setTestOptions(std::optional<Options> options);
    static std::optional<Options> testOptions();
    // In the loopback mode: 127.0.0.1 for a mapped name (and for "localhost"); absent otherwise.
    static std::optional<std::vector<Bytes>> loopbackAddresses(const std::string& name);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace ostrel::ai
