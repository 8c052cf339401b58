#include "OstrelAI/Http/NetGuard.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/URLSessionTransport.h"

#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>

namespace ostrel::ai {

namespace NetGuard {

namespace {

using platform::Text::asciiLowercased;

std::optional<Bytes> addressBytes(const std::string& text)
{
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&v4);
        return Bytes(bytes, bytes + 4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&v6);
        return Bytes(bytes, bytes + 16);
    }
    return std::nullopt;
}

// The published instance-metadata addresses outside the link-local ranges: Alibaba Cloud's
// IPv4 one and Amazon EC2's IPv6 one.
const std::vector<Bytes>& otherMetadata()
{
    static const std::vector<Bytes> addresses = [] {
        std::vector<Bytes> list;
        for (const char* text : {"100.100.100.200", "fd00:ec2::254"})
            if (auto bytes = addressBytes(text))
                list.push_back(std::move(*bytes));
        return list;
    }();
    return addresses;
}

std::vector<Bytes> systemLookup(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // In the loopback test mode nothing is asked of a name server: only spellings the system
    // reads itself (numbers in any of their forms) are resolved.
    if (URLSessionTransport::testOptions())
        hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    std::vector<Bytes> addresses;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0)
        return addresses;
    for (const addrinfo* at = results; at; at = at->ai_next) {
        if (at->ai_family == AF_INET) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr);
            addresses.emplace_back(bytes, bytes + 4);
        } else if (at->ai_family == AF_INET6) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
            addresses.emplace_back(bytes, bytes + 16);
        }
    }
    freeaddrinfo(results);
    return addresses;
}

std::string origin(const platform::Url& url)
{
    const uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
    return url.scheme + "://" + asciiLowercased(url.host) + ":" + std::to_string(port);
}

bool isRedirect(int64_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr std::array<std::string_view, 6> CredentialHeaders = {"authorization", "x-api-key", "api-key",
                                                               "x-goog-api-key", "x-amz-security-token", "cookie"};

class GuardTransport : public AiTransport {
public:
    GuardTransport(AiTransportPtr inner, Resolver resolver) : m_inner(std::move(inner)), m_resolver(std::move(resolver)) {}

    AiResponse send(const AiRequest& first, const CancelToken& cancel) override
    {
        constexpr int MaxRedirects = 5;
        AiRequest request = first;
        for (int followed = 0;; ++followed) {
            const auto url = platform::Url::parse(request.url);
            if (!url || url->host.empty())
                throw TransportError("The request has no address.");
            cancel.throwIfCancelled();
            check(request.url, m_resolver);
            AiResponse response = m_inner->send(request, cancel);
            if (!isRedirect(response.status))
                return response;
            const auto location = response.headers.find("location");
            if (location == response.headers.end() || location->second.empty())
                return response;
            if (followed == MaxRedirects)
                throw TransportError("Too many redirects.");
            request = nextHop(request, *url, location->second, response.status);
        }
    }

private:
    static AiRequest nextHop(const AiRequest& request, const platform::Url& current, const std::string& location,
                             int64_t status)
    {
        const auto target = current.resolve(location);
        if (!target || (target->scheme != "http" && target->scheme != "https"))
            throw TransportError("Redirected to something that is not a web address.");
        const bool sameServer = origin(current) == origin(*target);
        const bool keepsMethod = status == 307 || status == 308;
        AiRequest next;
        next.method = keepsMethod || request.method == "HEAD" ? request.method : "GET";
        next.url = target->text;
        for (const auto& header : request.headers) {
            const std::string name = asciiLowercased(header.first);
            const bool credential =
                std::find(CredentialHeaders.begin(), CredentialHeaders.end(), name) != CredentialHeaders.end();
            if ((!sameServer && credential) || (!keepsMethod && name == "content-type"))
                continue;
            next.headers.push_back(header);
        }
        if (keepsMethod) {
            if (request.body && !sameServer)
                throw TransportError("The provider redirected the request to another server.");
            next.body = request.body;
        }
        return next;
    }

    AiTransportPtr m_inner;
    Resolver m_resolver;
};

} // namespace

std::vector<Bytes> resolve(const std::string& name)
{
    if (auto mapped = URLSessionTransport::loopbackAddresses(name))
        return *mapped;
    // The lookup blocks, so it runs on a worker; it is not cancelled with the caller.
    return platform::TaskPool::shared().run([name] { return systemLookup(name); }).get();
}

AiTransportPtr transport()
{
    auto options = URLSessionTransport::testOptions().value_or(URLSessionTransport::Options{});
    auto outer = std::move(options.allowsAddress);
    options.allowsAddress = [outer](ByteView address) {
        return !isMetadataAddress(address) && (!outer || outer(address));
    };
    options.refusal = std::string(Refusal);
    return wrap(std::make_shared<URLSessionTransport>(std::move(options)));
}

AiTransportPtr wrap(AiTransportPtr inner, Resolver resolver)
{
    return std::make_shared<GuardTransport>(std::move(inner), std::move(resolver));
}

bool isMetadataAddress(ByteView address)
{
    static constexpr uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (address.size() == 16 && std::memcmp(address.data(), MappedPrefix, sizeof MappedPrefix) == 0)
        address = address.subspan(12);
    if (address.size() == 4 && address[0] == 169 && address[1] == 254)
        return true;
    if (address.size() == 16 && address[0] == 0xFE && address[1] >= 0x80 && address[1] <= 0xBF)
        return true;
    for (const auto& listed : otherMetadata())
        if (listed.size() == address.size() && std::equal(listed.begin(), listed.end(), address.begin()))
            return true;
    return false;
}

bool isMetadataAddress(std::string_view text)
{
    const auto bytes = addressBytes(std::string(text));
    return bytes && isMetadataAddress(ByteView(*bytes));
}

bool isMetadataHost(std::string_view host, const Resolver& resolver)
{
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    if (host.empty())
        return false;
    const std::string text(host);
    if (const size_t percent = text.find('%'); percent != std::string::npos && percent > 0)
        if (auto bytes = addressBytes(text.substr(0, percent)))
            return isMetadataAddress(ByteView(*bytes));
    if (auto bytes = addressBytes(text))
        return isMetadataAddress(ByteView(*bytes));
    for (const auto& address : resolver(asciiLowercased(text)))
        if (isMetadataAddress(ByteView(address)))
            return true;
    return false;
}

void check(std::string_view url, const Resolver& resolver)
{
    const auto parsed = platform::Url::parse(url);
    if (!parsed || parsed->host.empty())
        return;
    if (isMetadataHost(parsed->host, resolver))
        throw AiError(std::string(Refusal), AiErrorKind::Config);
}

} // namespace NetGuard

} // namespace ostrel::ai
