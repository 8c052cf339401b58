#include "testsupport/ProviderServer.h"

#include "testsupport/TlsFront.h"

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostrel::testsupport {

namespace {

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::string fromHex(std::string_view digits)
{
    std::string bytes;
    std::istringstream in{std::string(digits)};
    std::string pair;
    while (in >> pair) {
        unsigned value = 0;
        if (std::from_chars(pair.data(), pair.data() + pair.size(), value, 16).ec != std::errc() || value > 0xFF)
            throw std::runtime_error("provider fixture: bad hex byte " + pair);
        bytes += static_cast<char>(value);
    }
    return bytes;
}

void parseBody(std::string_view body, ProviderFixture& fixture)
{
    ProviderFixture::Piece piece;
    size_t at = 0;
    while (at < body.size()) {
        const size_t open = body.find("<<<", at);
        if (open == std::string_view::npos) {
            piece.bytes += body.substr(at);
            break;
        }
        const size_t close = body.find(">>>", open);
        if (close == std::string_view::npos)
            throw std::runtime_error("provider fixture: unclosed marker");
        piece.bytes += body.substr(at, open - at);
        const std::string marker = trimmed(body.substr(open + 3, close - open - 3));
        at = close + 3;
        if (marker == "cut" || marker.starts_with("pause")) {
            fixture.body.push_back(std::move(piece));
            piece = {};
            if (marker.starts_with("pause")) {
                int ms = 0;
                const std::string digits = trimmed(std::string_view(marker).substr(5));
                std::from_chars(digits.data(), digits.data() + digits.size(), ms);
                piece.pauseBefore = std::chrono::milliseconds(ms);
            }
        } else if (marker.starts_with("hex")) {
            piece.bytes += fromHex(std::string_view(marker).substr(3));
        } else if (marker == "cut-short") {
            fixture.cutShort = true;
        } else {
            throw std::runtime_error("provider fixture: unknown marker " + marker);
        }
    }
    if (!piece.bytes.empty() || fixture.body.empty())
        fixture.body.push_back(std::move(piece));
}

} // namespace

ProviderFixture ProviderFixture::parse(std::string_view text)
{
    ProviderFixture fixture;
    const size_t firstEnd = text.find('\n');
    const std::string first = trimmed(text.substr(0, firstEnd));
    if (first == "DROP") {
        fixture.dropWithoutAnswer = true;
        return fixture;
    }
    if (!first.starts_with("HTTP "))
        throw std::runtime_error("provider fixture: first line must be HTTP <status> or DROP");
    const std::string status = trimmed(std::string_view(first).substr(5));
    std::from_chars(status.data(), status.data() + status.size(), fixture.status);
    size_t at = firstEnd == std::string_view::npos ? text.size() : firstEnd + 1;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (trimmed(line).empty())
            break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            throw std::runtime_error("provider fixture: header line without a colon");
        fixture.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    parseBody(text.substr(std::min(at, text.size())), fixture);
    return fixture;
}

ProviderFixture ProviderFixture::load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("provider fixture: cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

ProviderFixture ProviderFixture::json(int status, std::string body)
{
    ProviderFixture fixture;
    fixture.status = status;
    fixture.headers = {{"Content-Type", "application/json"}};
    fixture.body = {Piece{{}, std::move(body)}};
    return fixture;
}

std::string ProviderFixture::bodyText() const
{
    std::string text;
    for (const auto& piece : body)
        text += piece.bytes;
    return text;
}

// Guards routes and abandoned.
struct ProviderServer::Impl {
    using Handler = std::function<ProviderFixture(const HttpExchange&)>;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Handler> routes;
    size_t abandoned = 0;
    Scheme scheme = Scheme::Http;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<TlsFront> tls;

    void markAbandoned()
    {
        {
            std::lock_guard lock(mutex);
            ++abandoned;
        }
        changed.notify_all();
    }

    HttpReply answer(const HttpExchange& exchange, const std::shared_ptr<Impl>& self)
    {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            const auto found = routes.find(exchange.path);
            if (found == routes.end())
                return HttpReply::json(404, R"({"error":{"message":"no fixture for this path"}})");
            handler = found->second;
        }
        // Outside the lock: a handler may take its time (a signature check in a child process).
        // The body is moved into the answer: a test that measures a client's memory shares this
        // process, and one copy of a long body is all the answer needs.
        ProviderFixture fixture = handler(exchange);
        HttpReply reply;
        if (fixture.dropWithoutAnswer) {
            reply.dropConnection = true;
            return reply;
        }
        reply.status = fixture.status;
        reply.headers = fixture.headers;
        reply.cutShort = fixture.cutShort;
        std::weak_ptr<Impl> weak = self;
        reply.stream = [weak, body = std::move(fixture.body)](ChunkWriter& writer) {
            for (const auto& piece : body) {
                if (piece.pauseBefore.count() > 0) {
                    const auto until = std::chrono::steady_clock::now() + piece.pauseBefore;
                    while (std::chrono::steady_clock::now() < until) {
                        if (writer.clientGone()) {
                            if (auto impl = weak.lock())
                                impl->markAbandoned();
                            return;
                        }
                        if (auto impl = weak.lock(); !impl || impl->server->waitForStop(std::chrono::milliseconds(5)))
                            return;
                    }
                }
                if (!writer.write(piece.bytes)) {
                    if (auto impl = weak.lock())
                        impl->markAbandoned();
                    return;
                }
            }
        };
        return reply;
    }
};

ProviderServer::ProviderServer(Scheme scheme, std::vector<std::string> hostNames) : m_impl(std::make_shared<Impl>())
{
    m_impl->scheme = scheme;
    std::weak_ptr<Impl> weak = m_impl;
    m_impl->server = std::make_unique<HttpServer>([weak](const HttpExchange& exchange) {
        auto impl = weak.lock();
        return impl ? impl->answer(exchange, impl) : HttpReply::json(503, "{}");
    });
    if (scheme == Scheme::Https)
        m_impl->tls = std::make_unique<TlsFront>(m_impl->server->port(), std::move(hostNames));
}

ProviderServer::~ProviderServer()
{
    m_impl->tls.reset();
    m_impl->server->stop();
}

void ProviderServer::route(const std::string& path, ProviderFixture fixture)
{
    route(path, [fixture = std::move(fixture)](const HttpExchange&) { return fixture; });
}

void ProviderServer::route(const std::string& path, std::function<ProviderFixture(const HttpExchange&)> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[path] = std::move(handler);
}

void ProviderServer::script(const std::string& path, std::vector<ProviderFixture> answers)
{
    struct Script {
        std::mutex mutex;     // guards next
        std::vector<ProviderFixture> answers;
        size_t next = 0;
    };
    auto script = std::make_shared<Script>();
    script->answers = std::move(answers);
    route(path, [script](const HttpExchange&) {
        std::lock_guard lock(script->mutex);
        if (script->next >= script->answers.size())
            return ProviderFixture::json(500, R"({"error":{"message":"the script has no more answers"}})");
        return script->answers[script->next++];
    });
}

void ProviderServer::route(const std::string& path, const std::filesystem::path& fixtureFile)
{
    route(path, ProviderFixture::load(fixtureFile));
}

uint16_t ProviderServer::port() const
{
    return m_impl->tls ? m_impl->tls->port() : m_impl->server->port();
}

std::string ProviderServer::url() const
{
    return urlFor("127.0.0.1");
}

std::string ProviderServer::urlFor(const std::string& host) const
{
    return std::string(m_impl->tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::filesystem::path ProviderServer::caFile() const
{
    return m_impl->tls ? m_impl->tls->caFile() : std::filesystem::path();
}

std::vector<HttpExchange> ProviderServer::requests() const
{
    return m_impl->server->requests();
}

size_t ProviderServer::requestCount() const
{
    return m_impl->server->requestCount();
}

bool ProviderServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    return m_impl->server->waitForRequests(count, limit);
}

size_t ProviderServer::abandonedCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->abandoned;
}

bool ProviderServer::waitForAbandoned(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->abandoned >= count; });
}

} // namespace ostrel::testsupport
