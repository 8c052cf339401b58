#pragma once
// Shared pieces of the AI tests: the loopback-only transport mode (every AI test that sends
// runs in it, so an address left on a provider's default fails instead of reaching out), a
// transport that records what it is asked to send, and bodies made of given chunks.

#include "OstrelAI/Http/AiTransport.h"
#include "OstrelAI/Http/URLSessionTransport.h"

#include "testsupport/ProviderServer.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::ai::testing {

// Turns the loopback mode on for the life of the object. With a server, the mapped names reach
// it on its port whatever port their addresses name.
class LoopbackMode {
public:
    explicit LoopbackMode(const testsupport::ProviderServer* server = nullptr, std::vector<std::string> hosts = {})
    {
        URLSessionTransport::Options options;
        options.loopbackHosts = std::move(hosts);
        if (server && !options.loopbackHosts->empty())
            options.loopbackPort = server->port();
        if (server && !server->caFile().empty())
            options.trustedCertificates = server->caFile().string();
        URLSessionTransport::setTestOptions(options);
    }
    ~LoopbackMode() { URLSessionTransport::setTestOptions(std::nullopt); }
    LoopbackMode(const LoopbackMode&) = delete;
    LoopbackMode& operator=(const LoopbackMode&) = delete;
};

inline Channel<Bytes> bodyOf(const std::vector<std::string>& chunks, std::exception_ptr error = nullptr)
{
    auto [sender, channel] = Channel<Bytes>::open();
    for (const auto& chunk : chunks)
        sender.send(toBytes(chunk));
    if (error)
        sender.fail(error);
    else
        sender.finish();
    return std::move(channel);
}

// Records each request; answers with `reply` when set, else sends on through `inner`, else
// fails as if nothing could be reached.
class RecordingTransport : public AiTransport {
public:
    using Reply = std::function<AiResponse(const AiRequest&)>;

    explicit RecordingTransport(AiTransportPtr inner = nullptr, Reply reply = nullptr)
        : m_inner(std::move(inner)), m_reply(std::move(reply))
    {
    }

    AiResponse send(const AiRequest& request, const CancelToken& cancel) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        if (m_reply)
            return m_reply(request);
        if (m_inner)
            return m_inner->send(request, cancel);
        throw TransportError("Nothing is reached from this test.");
    }

    std::vector<AiRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    AiTransportPtr m_inner;
    Reply m_reply;
    mutable std::mutex m_mutex;   // guards m_requests
    std::vector<AiRequest> m_requests;
};

} // namespace ostrel::ai::testing

#include "OstrelAI/Chat/ChatModel.h"
#include "OstrelAI/Providers/ProviderConfig.h"

#include <filesystem>

namespace ostrel::ai::testing {

inline std::filesystem::path fixture(const std::string& name)
{
    return std::filesystem::path(OSTREL_AI_FIXTURES) / name;
}

inline ProviderEntry entryFor(std::string kind, std::string baseUrl, std::map<std::string, std::string> fields,
                              std::string model = "test-model")
{
    ProviderEntry entry;
    entry.id = "e1";
    entry.kind = std::move(kind);
    entry.baseUrl = std::move(baseUrl);
    entry.fields = std::move(fields);
    entry.model = std::move(model);
    return entry;
}

inline ChatResult folded(Channel<ChatDelta> stream, std::vector<ChatDelta>* seen = nullptr)
{
    ChatAccumulator fold;
    while (auto delta = stream.next()) {
        if (seen)
            seen->push_back(*delta);
        fold.add(*delta);
    }
    return fold.toResult();
}

} // namespace ostrel::ai::testing

#include "OstrelAI/Core/AiError.h"

#include <ostream>

namespace ostrel::ai {
inline void PrintTo(const AiError& error, std::ostream* out)
{
    *out << "AiError(\"" << error.message() << "\", " << error.kindName() << ")";
}

inline void PrintTo(const ChatDelta& delta, std::ostream* out)
{
    *out << "{";
    if (delta.text)
        *out << " text \"" << *delta.text << "\"";
    if (const auto& call = delta.toolCall)
        *out << " call " << call->index << " id " << call->id.value_or("-") << " name " << call->name.value_or("-")
             << " args " << call->argumentsFragment.value_or("-");
    if (delta.usage)
        *out << " usage " << delta.usage->tokensIn << "/" << delta.usage->tokensOut;
    if (delta.providerState)
        *out << " state " << delta.providerState->wire << " " << delta.providerState->raw.text();
    *out << " }";
}
} // namespace ostrel::ai
