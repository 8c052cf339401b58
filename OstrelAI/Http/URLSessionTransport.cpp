#include "OstrelAI/Http/URLSessionTransport.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Core/TimeLimits.h"

#include "OstrelPlatform/Http.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace ostrel::ai {

namespace {

using namespace std::chrono_literals;
using platform::Text::asciiLowercased;

constexpr auto ConnectLimit = 60s;
constexpr auto IdleLimit = 600s;
constexpr auto TransferLimit = 86400s;

std::mutex testLock;                  // guards testDefaults
std::optional<URLSessionTransport::Options> testDefaults;

// The head, or the failure before it, handed from the transfer's thread to the waiting send.
struct Exchange {
    std::mutex mutex;                 // guards head, failure and settled
    std::condition_variable_any settledChanged;
    std::optional<AiResponse> head;
    std::exception_ptr failure;
    bool settled = false;

    bool settle(std::optional<AiResponse> response, std::exception_ptr error)
    {
        {
            std::lock_guard lock(mutex);
            if (settled)
                return false;
            settled = true;
            head = std::move(response);
            failure = std::move(error);
        }
        settledChanged.notify_all();
        return true;
    }
};

std::exception_ptr translated(std::exception_ptr error, const std::string& refusal)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::HttpRefusedError&) {
        return std::make_exception_ptr(AiError(refusal, AiErrorKind::Config));
    } catch (const platform::HttpError& failure) {
        if (failure.kind() == platform::HttpError::Kind::Cancelled)
            return std::make_exception_ptr(CancelledError("The request was cancelled."));
        return std::make_exception_ptr(TransportError(failure.what()));
    } catch (...) {
        return std::current_exception();
    }
}

Bytes addressOf(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return Bytes(bytes, bytes + 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        return Bytes(bytes, bytes + 16);
    }
    return {};
}

bool isLoopback(const Bytes& address)
{
    static constexpr uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (address.size() == 4)
        return address[0] == 127;
    if (address.size() != 16)
        return false;
    if (std::equal(Mapped, Mapped + 12, address.begin()))
        return address[12] == 127;
    return std::all_of(address.begin(), address.begin() + 15, [](uint8_t b) { return b == 0; }) && address[15] == 1;
}

bool isAddressLiteral(const std::string& host)
{
    uint8_t buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string bareHost(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return asciiLowercased(host);
}

bool isMapped(const URLSessionTransport::Options& options, const std::string& host)
{
    if (host == "localhost")
        return true;
    const auto& hosts = *options.loopbackHosts;
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& name) { return asciiLowercased(name) == host; });
}

} // namespace

struct URLSessionTransport::Impl {
    Options options;
    platform::Http http;

    explicit Impl(Options given) : options(std::move(given)), http(httpOptions(options)) {}

    static platform::Http::Options httpOptions(const Options& options)
    {
        platform::Http::Options http;
        http.timeout = TransferLimit;
        http.connectTimeout = ConnectLimit;
        http.trustedCertificates = options.trustedCertificates;
        const bool loopback = options.loopbackHosts.has_value();
        if (loopback)
            for (const auto& host : *options.loopbackHosts)
                http.connectTo.push_back(host + "::127.0.0.1:"
                                         + (options.loopbackPort ? std::to_string(*options.loopbackPort) : ""));
        auto allows = options.allowsAddress;
        if (loopback || allows)
            http.allowConnection = [loopback, allows](const sockaddr* address) {
                const Bytes bytes = addressOf(address);
                return (!loopback || isLoopback(bytes)) && (!allows || allows(bytes));
            };
        return http;
    }
};

URLSessionTransport::URLSessionTransport() : URLSessionTransport(testOptions().value_or(Options{})) {}

URLSessionTransport::URLSessionTransport(Options options) : m_impl(std::make_shared<Impl>(std::move(options))) {}

URLSessionTransport::~URLSessionTransport() = default;

void URLSessionTransport::setTestOptions(std::optional<Options> options)
{
    std::lock_guard lock(testLock);
    testDefaults = std::move(options);
}

std::optional<URLSessionTransport::Options> URLSessionTransport::testOptions()
{
    std::lock_guard lock(testLock);
    return testDefaults;
}

std::optional<std::vector<Bytes>> URLSessionTransport::loopbackAddresses(const std::string& name)
{
    const auto options = testOptions();
    if (!options || !options->loopbackHosts || !isMapped(*options, bareHost(name)))
        return std::nullopt;
    return std::vector<Bytes>{Bytes{127, 0, 0, 1}};
}

AiResponse URLSessionTransport::send(const AiRequest& request, const CancelToken& cancel)
{
    const auto url = platform::Url::parse(request.url);
    if (!url)
        throw TransportError("The address isn't valid.");
    if (m_impl->options.loopbackHosts) {
        const std::string host = bareHost(url->host);
        if (!isMapped(m_impl->options, host) && !isAddressLiteral(host))
            throw TransportError("The test transport reaches only the loopback servers it was given.");
    }

    platform::HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    http.headers = request.headers;
    http.body = request.body;
    http.idleTimeout = IdleLimit;
    http.followRedirects = platform::FollowRedirects::No;

    auto exchange = std::make_shared<Exchange>();
    platform::CancelSource transfer;
    auto [sender, channel] = Channel<Bytes>::open([](const Bytes& chunk) { return chunk.size(); });
    sender.onTermination([transfer]() mutable { transfer.cancel(); });
    auto body = std::make_shared<Channel<Bytes>>(std::move(channel));
    auto out = std::make_shared<Channel<Bytes>::Sender>(std::move(sender));

    detail::startProducer([impl = m_impl, exchange, http = std::move(http), body, out, token = transfer.token()]() mutable {
        const auto onHead = [&](const platform::HttpResponse& head) {
            std::map<std::string, std::string> headers;
            for (const auto& [name, value] : head.headers)
                headers[asciiLowercased(name)] = value;
            exchange->settle(AiResponse(head.status, std::move(headers), std::move(*body)), nullptr);
        };
        const auto onBody = [&](ByteView piece) {
            return out->send(Bytes(piece.begin(), piece.end())) && out->waitForRoom(PauseAbove, token);
        };
        try {
            impl->http.stream(http, onHead, onBody, token);
            out->finish();
        } catch (...) {
            const auto error = translated(std::current_exception(), impl->options.refusal);
            if (!exchange->settle(std::nullopt, error))
                out->fail(error);
        }
        // Nobody reads a body the caller gave up on; let it go with the thread's hold on it.
        out.reset();
    });

    std::unique_lock lock(exchange->mutex);
    exchange->settledChanged.wait(lock, cancel.stopToken(), [&] { return exchange->settled; });
    if (!exchange->settled) {
        lock.unlock();
        transfer.cancel();
        throw CancelledError("The request was cancelled.");
    }
    if (exchange->failure)
        std::rethrow_exception(exchange->failure);
    return std::move(*exchange->head);
}

} // namespace ostrel::ai
