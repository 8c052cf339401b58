#pragma once
// The one place the AI layer talks HTTP to providers: JSON exchanges with a time limit, streamed
// bodies, and server-sent-event streams. It adds the standard headers, sends through the
// pluggable transport, and turns every HTTP failure, provider error body, time-out and transport
// failure into an AiError whose sentence the person can read and whose kind callers act on.
// errorFor and streamError are the only mapping from provider failures to kinds. It never adds
// authentication: adapters pass their own headers. Immutable; any number of calls at once.

#include "OstrelAI/Client/AiClientOptions.h"
#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/AiTransport.h"
#include "OstrelAI/Http/ChunkReader.h"
#include "OstrelAI/Json/JSON.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {

struct SseEvent {
    std::optional<std::string> event;
    std::string data;             // the event's data lines joined with LF
    bool operator==(const SseEvent&) const = default;

    // The data read as JSON, the data let go as soon as it is read: a long event is held as its
    // text or as its tree, and never as both once it is parsed. How every adapter reads an event.
    std::optional<JSON> takeJson();
};

class AiHttp {
public:
    // An error body is read only as far as errorFor's cut needs.
    static constexpr size_t MaxErrorBody = 64u << 10;

    AiHttp(AiTransportPtr transport, AiClientOptions options);

    const AiClientOptions& options() const { return m_options; }
    const AiTransportPtr& transport() const { return m_transport; }

    // The whole exchange under `timeout` (else the options' timeout); an empty 2xx body gives an
    // empty object.
    JSON sendJson(std::string_view method, std::string_view url, std::optional<Bytes> body,
                  const HeaderList& headers, const CancelToken& cancel,
                  std::optional<double> timeout = std::nullopt) const;
    // The response body of a 2xx answer; the limit covers the wait for the head only.
    ChunkReader open(std::string_view method, std::string_view url, std::optional<Bytes> body, HeaderList headers,
                     std::optional<std::string> accept, const CancelToken& cancel) const;
    // Returns at once. The events are read on the consumer's thread as it asks for them (the
    // request goes out with the first read); letting go of the stream cancels the request.
    Channel<SseEvent> sendSse(std::string method, std::string url, std::optional<Bytes> body,
                              HeaderList headers) const;

    static AiError errorFor(int64_t status, std::string_view body);
    static AiError streamError(JSONView value);
    static std::optional<std::string> providerMessage(JSONView value);
    // The headers as sent: User-Agent first, the caller's (without Host and Content-Type), and
    // Content-Type last when there is a body.
    HeaderList requestHeaders(const HeaderList& headers, bool hasBody) const;

private:
    AiResponse send(std::string_view method, std::string_view url, std::optional<Bytes> body,
                    const HeaderList& headers, const CancelToken& cancel) const;

    AiTransportPtr m_transport;
    AiClientOptions m_options;
};

// Percent-encodes every byte but ASCII letters, digits and "-_.~", for URL segments and form
// values.
std::string escapedDataString(std::string_view text);

} // namespace ostrel::ai
