#pragma once
// A loopback stand-in for an AI provider: it replays recorded-style answers from fixture files
// byte for byte (status, headers in order, then the body cut into the chunks and pauses the
// fixture names, so event-stream lines and binary frames split anywhere), answers redirects,
// closes without answering or in the middle of a body, and records every request. Over HTTPS
// its certificate also names the provider hosts a test maps to loopback, so fixed provider
// addresses are exercised unchanged.
//
// Fixture text: a status line "HTTP <status>", header lines "Name: value", an empty line, then
// the body as it stands. In the body, "<<<cut>>>" ends a chunk, "<<<pause N>>>" ends one and
// waits N milliseconds before the next, "<<<hex 0a ff>>>" stands for those bytes, and a final
// "<<<cut-short>>>" closes the connection before the body is complete. A fixture whose first
// line is "DROP" closes the connection without answering.
//
// A path may instead be answered by a script (the next fixture for each request, then a 500
// once the script is used up, so an extra request shows) or by a handler that looks at the
// request first (a token endpoint checking what it was sent).

#include "testsupport/HttpServer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testsupport {

struct ProviderFixture {
    struct Piece {
        std::chrono::milliseconds pauseBefore{0};
        std::string bytes;
    };
    int status = 200;
    Headers headers;
    std::vector<Piece> body;
    bool cutShort = false;
    bool dropWithoutAnswer = false;

    static ProviderFixture parse(std::string_view text);
    static ProviderFixture load(const std::filesystem::path& file);
    // A whole JSON answer in one piece.
    static ProviderFixture json(int status, std::string body);
    std::string bodyText() const;
};

class ProviderServer {
public:
    enum class Scheme { Http, Https };

    // `hostNames`: further names for the HTTPS certificate (provider hosts mapped to loopback).
    explicit ProviderServer(Scheme scheme = Scheme::Http, std::vector<std::string> hostNames = {});
    ~ProviderServer();
    ProviderServer(const ProviderServer&) = delete;
    ProviderServer& operator=(const ProviderServer&) = delete;

    // Requests for `path` (the part before "?") get this answer, each time; the latest route
    // for a path wins. Unrouted paths get a 404 with a JSON error body.
    void route(const std::string& path, ProviderFixture fixture);
    void route(const std::string& path, const std::filesystem::path& fixtureFile);
    void route(const std::string& path, std::function<ProviderFixture(const HttpExchange&)> handler);
    void script(const std::string& path, std::vector<ProviderFixture> answers);

    uint16_t port() const;
    std::string url() const;                           // "http(s)://127.0.0.1:<port>"
    std::string urlFor(const std::string& host) const; // the same server under a mapped name
    std::filesystem::path caFile() const;              // HTTPS only

    std::vector<HttpExchange> requests() const;
    size_t requestCount() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;
    // Connections that ended before their answer was complete (the client went away).
    size_t abandonedCount() const;
    bool waitForAbandoned(size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace ostrel::testsupport
