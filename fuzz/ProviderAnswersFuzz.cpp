// What an AI provider answers, whole or streamed: JSON bodies, server-sent events and Amazon's
// binary event stream, through each adapter's own reader over a transport that plays the input
// back as the body. Every answer gives a result or an AiError; nothing else escapes. The first
// bytes pick the adapter, whether it streams, the status and the size of the body's pieces.

#include "FuzzSupport.h"

#include "OstrelAI/Adapters/AnthropicAdapter.h"
#include "OstrelAI/Adapters/BedrockAdapter.h"
#include "OstrelAI/Adapters/CohereAdapter.h"
#include "OstrelAI/Adapters/GeminiAdapter.h"
#include "OstrelAI/Adapters/OpenAiAdapter.h"
#include "OstrelAI/Aws/AwsEventStream.h"
#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/ChunkReader.h"

using namespace ostrel;
using namespace ostrel::ai;

namespace {

// The body in pieces of `piece` bytes, as a transport hands it over.
Channel<Bytes> bodyOf(ByteView bytes, size_t piece)
{
    auto rest = std::make_shared<Bytes>(bytes.begin(), bytes.end());
    auto at = std::make_shared<size_t>(0);
    return Channel<Bytes>::pulling([rest, at, piece](const CancelToken&) -> std::optional<Bytes> {
        if (*at >= rest->size())
            return std::nullopt;
        const size_t length = std::min(piece, rest->size() - *at);
        Bytes out(rest->begin() + ptrdiff_t(*at), rest->begin() + ptrdiff_t(*at + length));
        *at += length;
        return out;
    });
}

class PlayBack final : public AiTransport {
public:
    PlayBack(int64_t status, std::string type, ByteView body, size_t piece)
        : m_status(status), m_type(std::move(type)), m_body(body.begin(), body.end()), m_piece(piece)
    {
    }
    AiResponse send(const AiRequest&, const CancelToken&) override
    {
        return AiResponse(m_status, {{"content-type", m_type}}, bodyOf(m_body, m_piece));
    }

private:
    int64_t m_status;
    std::string m_type;
    Bytes m_body;
    size_t m_piece;
};

ProviderEntry entry(std::string kind, std::map<std::string, std::string> fields)
{
    ProviderEntry e;
    e.id = "e1";
    e.kind = std::move(kind);
    e.baseUrl = "https://provider.invalid/v1";
    e.fields = std::move(fields);
    e.model = "model-1";
    return e;
}

void eventStream(ByteView body, size_t piece)
{
    ChunkReader reader(bodyOf(body, piece));
    while (const auto message = AwsEventStream::read(reader, 5, {}))
        (void)message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const ByteView body(data + 3, size - 3);
    const size_t piece = size_t(data[2]) + 1;
    const bool streaming = data[1] & 1;
    const int64_t status = (data[1] & 6) == 0 ? 400 + (data[1] >> 3) % 130 : 200;
    const int which = data[0] % 6;
    try {
        if (which == 5) {
            eventStream(body, piece);
            return 0;
        }
        const std::string type = which == 1 && streaming ? "application/vnd.amazon.eventstream"
                                 : streaming          ? "text/event-stream"
                                                      : "application/json";
        const auto http = std::make_shared<const AiHttp>(std::make_shared<PlayBack>(status, type, body, piece), AiClientOptions{});
        std::unique_ptr<WireAdapter> adapter;
        ProviderEntry e;
        switch (which) {
        case 0:
            adapter = std::make_unique<AnthropicAdapter>(http);
            e = entry("anthropic", {{"apiKey", "k"}});
            break;
        case 1:
            adapter = std::make_unique<BedrockAdapter>(http);
            e = entry("bedrock", {{"region", "us-east-1"}, {"accessKeyId", "AKIAFUZZ"}, {"secretAccessKey", "s"}});
            break;
        case 2:
            adapter = std::make_unique<CohereAdapter>(http);
            e = entry("cohere", {{"apiKey", "k"}});
            break;
        case 3:
            adapter = std::make_unique<GeminiAdapter>(http, GeminiAdapter::Flavour::Gemini);
            e = entry("gemini", {{"apiKey", "k"}});
            break;
        default:
            adapter = std::make_unique<OpenAiAdapter>(http, false);
            e = entry("openai", {{"apiKey", "k"}});
            break;
        }
        const std::vector<ChatMessage> messages{ChatMessage::user("?")};
        const Tools tools = std::vector<ToolSpec>{{"run", "Runs a command.", {{"type", JSON("object")}}}};
        if (streaming) {
            auto stream = adapter->stream(e, messages, tools);
            while (stream.next())
                ;
        } else {
            (void)adapter->chat(e, messages, tools, {});
        }
    } catch (const AiError&) {
    } catch (const CancelledError&) {
    }
    return 0;
}
