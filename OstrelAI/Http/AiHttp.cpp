#include "OstrelAI/Http/AiHttp.h"

#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Http.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

namespace {

using platform::Text::asciiLowercased;

constexpr size_t BodyCut = 4000;       // characters of an error body that are looked at
constexpr size_t DetailCut = 400;      // characters of a provider's message that are shown

AiError tooSlow()
{
    return AiError("Could not reach the provider: it took too long to answer", AiErrorKind::Unavailable);
}

AiError unreadable()
{
    return AiError("Could not reach the provider: it sent an unreadable answer", AiErrorKind::Unavailable);
}

// The one mapping of time-outs and transport failures, shared by sendJson and open.
template <class F> auto mapped(F&& work) -> decltype(work())
{
    try {
        return work();
    } catch (const TimedOut&) {
        throw tooSlow();
    } catch (const TransportError& error) {
        throw AiError("Could not reach the provider: " + Redactor::redact(error.what()), AiErrorKind::Unavailable);
    }
}

std::string decoded(const Bytes& bytes)
{
    return platform::Text::repairUtf8(asChars(bytes));
}

const platform::Regex& limitWords()
{
    static const platform::Regex words("quota|rate.?limit|insufficient|credit|billing",
                                       platform::Regex::Option::CaseInsensitive);
    return words;
}

bool mentionsLimit(std::string_view text)
{
    try {
        return limitWords().contains(text);
    } catch (const platform::RegexError&) {
        return false;
    }
}

std::string shownDetail(std::string_view text)
{
    std::string detail = platform::Text::prefixGraphemes(text, DetailCut);
    return detail.empty() ? detail : Redactor::redact(detail);
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

} // namespace

AiHttp::AiHttp(AiTransportPtr transport, AiClientOptions options)
    : m_transport(std::move(transport)), m_options(std::move(options))
{
}

HeaderList AiHttp::requestHeaders(const HeaderList& headers, bool hasBody) const
{
    HeaderList out{{"User-Agent", m_options.userAgent}};
    std::optional<std::string> contentType;
    for (const auto& [name, value] : headers) {
        const std::string lower = asciiLowercased(name);
        if (lower == "content-type")
            contentType = value;
        else if (lower != "host")
            out.emplace_back(name, value);
    }
    if (hasBody)
        out.emplace_back("Content-Type", contentType.value_or("application/json"));
    return out;
}

AiResponse AiHttp::send(std::string_view method, std::string_view url, std::optional<Bytes> body,
                        const HeaderList& headers, const CancelToken& cancel) const
{
    if (!platform::Http::isValidUrl(url))
        throw AiError("The address must start with http:// or https://", AiErrorKind::Config);
    const bool hasBody = body.has_value();
    AiRequest request{std::string(method), std::string(url), requestHeaders(headers, hasBody), std::move(body)};
    AiResponse response = m_transport->send(request, cancel);
    if (response.status >= 200 && response.status <= 299)
        return response;
    ChunkReader reader(std::move(response.body));
    std::string text;
    try {
        text = decoded(reader.upTo(MaxErrorBody, m_options.timeout, cancel));
    } catch (const AiError& error) {
        if (error.kind() != AiErrorKind::Unavailable)
            throw;
        text.clear();
    }
    throw errorFor(response.status, text);
}

JSON AiHttp::sendJson(std::string_view method, std::string_view url, std::optional<Bytes> body,
                      const HeaderList& headers, const CancelToken& cancel, std::optional<double> timeout) const
{
    const double limit = timeout.value_or(m_options.timeout);
    return mapped([&] {
        return withTimeout(limit, cancel, [&](const CancelToken& token) {
            AiResponse response = send(method, url, std::move(body), headers, token);
            ChunkReader reader(std::move(response.body));
            const std::string text = decoded(reader.all(limit, token));
            if (platform::Text::trimWhitespaceAndNewlines(text).empty())
                return JSON(JSONObject());
            auto parsed = JSON::parse(text);
            if (!parsed)
                throw unreadable();
            return std::move(*parsed);
        });
    });
}

ChunkReader AiHttp::open(std::string_view method, std::string_view url, std::optional<Bytes> body,
                         HeaderList headers, std::optional<std::string> accept, const CancelToken& cancel) const
{
    if (accept)
        headers.emplace_back("Accept", *accept);
    return mapped([&] {
        AiResponse response = withTimeout(m_options.timeout, cancel, [&](const CancelToken& token) {
            return send(method, url, std::move(body), headers, token);
        });
        return ChunkReader(std::move(response.body));
    });
}

Channel<SseEvent> AiHttp::sendSse(std::string method, std::string url, std::optional<Bytes> body,
                                  HeaderList headers) const
{
    // Events are parsed on the reader's thread as it asks for them; the request goes out with
    // the first read. What the parser needs it keeps by value: the stream may outlive this call.
    struct Parser {
        AiHttp http;
        std::string method;
        std::string url;
        std::optional<Bytes> body;
        HeaderList headers;
        std::optional<ChunkReader> reader;
        bool ended = false;

        std::optional<SseEvent> next(const CancelToken& cancel)
        {
            if (ended)
                return std::nullopt;
            if (!reader)
                reader.emplace(http.open(method, url, std::move(body), std::move(headers), "text/event-stream", cancel));
            SseEvent event;
            bool hasData = false;
            for (;;) {
                auto line = reader->line(http.m_options.timeout, cancel);
                if (!line) {
                    ended = true;
                    reader.reset();
                    return hasData ? std::optional(std::move(event)) : std::nullopt;
                }
                if (line->empty()) {
                    if (hasData)
                        return event;
                    event = SseEvent{};
                    continue;
                }
                if (line->front() == ':')
                    continue;
                const size_t colon = line->find(':');
                const std::string_view name = std::string_view(*line).substr(0, colon);
                std::string_view value =
                    colon == std::string::npos ? std::string_view() : std::string_view(*line).substr(colon + 1);
                if (value.starts_with(' '))
                    value.remove_prefix(1);
                if (name == "event") {
                    event.event = std::string(value);
                } else if (name == "data") {
                    // An event's data lines are held to one read's bound together, as one line is.
                    if (event.data.size() + value.size() + 1 > ChunkReader::MaxRead) {
                        ended = true;
                        reader.reset();
                        throw AiError("Could not reach the provider: it sent an answer too large to read",
                                      AiErrorKind::Unavailable);
                    }
                    if (hasData) {
                        event.data += '\n';
                        event.data += value;
                    } else {
                        // The line becomes the data where it is: an event of one long line is
                        // not copied.
                        const size_t length = value.size();
                        const size_t from = line->size() - length;
                        event.data = std::move(*line);
                        event.data.erase(0, from);
                        event.data.resize(length);
                    }
                    hasData = true;
                }
            }
        }
    };
    auto parser = std::make_shared<Parser>(Parser{*this, std::move(method), std::move(url), std::move(body),
                                                  std::move(headers), std::nullopt});
    return Channel<SseEvent>::pulling([parser](const CancelToken& cancel) { return parser->next(cancel); });
}

std::optional<JSON> SseEvent::takeJson()
{
    std::optional<JSON> parsed = JSON::parse(data);
    std::string().swap(data);
    return parsed;
}

std::optional<std::string> AiHttp::providerMessage(JSONView value)
{
    if (!value)
        return std::nullopt;
    if (value.isArray())
        return value.items().empty() ? std::nullopt : providerMessage(value.items().front());
    if (!value.isObject())
        return std::nullopt;
    if (const JSONView error = value["error"]) {
        if (error.isObject()) {
            if (auto message = error["message"].str())
                return message;
            return error->text();
        }
        if (auto text = error.str())
            return text;
    }
    if (auto message = value["message"].str())
        return message;
    if (const JSONView detail = value["detail"])
        return detail.str();
    return std::nullopt;
}

AiError AiHttp::errorFor(int64_t status, std::string_view body)
{
    const std::string cut = platform::Text::prefixGraphemes(body, BodyCut);
    const auto parsed = JSON::parse(cut);
    const auto message = parsed ? providerMessage(*parsed) : std::nullopt;
    const std::string text = "HTTP " + std::to_string(status) + ": " + shownDetail(message.value_or(cut));
    AiErrorKind kind;
    if (status == 401 || status == 403)
        kind = AiErrorKind::Auth;
    else if (status == 402 || status == 429 || mentionsLimit(text))
        kind = AiErrorKind::Limit;
    else if (status >= 500 || status == 404 || status == 408)
        kind = AiErrorKind::Unavailable;
    else
        kind = AiErrorKind::Bad;
    return AiError(text, kind);
}

AiError AiHttp::streamError(JSONView value)
{
    const JSONView inner = value["error"] ? value["error"] : value;
    std::string code;
    for (const char* name : {"type", "status", "code"}) {
        if (const std::string* text = inner[name].stringPointer()) {
            code = asciiLowercased(*text);
            break;
        }
    }
    std::string message = providerMessage(value).value_or(inner["message"].str().value_or("The provider stopped the answer"));
    message = shownDetail(message);
    AiErrorKind kind;
    if (contains(code, "auth") || contains(code, "permission"))
        kind = AiErrorKind::Auth;
    else if (contains(code, "rate_limit") || contains(code, "exhausted") || contains(code, "throttl")
             || contains(code, "quota") || mentionsLimit(message))
        kind = AiErrorKind::Limit;
    else if (contains(code, "invalid") || contains(code, "validation"))
        kind = AiErrorKind::Bad;
    else
        kind = AiErrorKind::Unavailable;
    return AiError(message, kind);
}

std::string escapedDataString(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0F];
        }
    }
    return out;
}

} // namespace ostrel::ai
