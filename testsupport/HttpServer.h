#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests: it binds a free port, answers every request
// with what the test's handler returns (on a thread per connection, keeping connections
// alive), and records each request so the test can check what was sent. A handler may stream
// its answer in chunks, or hold it back until the server stops, to show time-outs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpExchange {
    std::string method;
    std::string target;       // as sent: path and query
    std::string path;         // target before "?"
    std::string query;        // after "?", empty without one
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;   // ASCII case ignored
};

// Sends one chunk of a streamed answer; false once the client has gone.
class ChunkWriter {
public:
    virtual ~ChunkWriter() = default;
    virtual bool write(std::string_view chunk) = 0;
    // True once the client has closed its side (a handler pausing between chunks can stop).
    virtual bool clientGone() { return false; }
};

struct HttpReply {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the answer is sent with chunked encoding and this writes its body.
    std::function<void(ChunkWriter&)> stream;
    // Close the connection without answering at all.
    bool dropConnection = false;
    // With stream: close the connection after it instead of ending the body properly.
    bool cutShort = false;

    static HttpReply json(int status, std::string body);
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpExchange&)>;

    explicit HttpServer(Handler handler);
    ~HttpServer();                                  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    std::string url() const;                        // "http://127.0.0.1:<port>"

    std::vector<HttpExchange> requests() const;
    size_t requestCount() const;
    // Waits (with a deadline) until at least `count` requests have come in.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

    // Closes the listener and every connection, wakes handlers waiting in waitForStop, joins.
    void stop();
    // For a handler that holds its answer back: waits until stop() or the limit; true on stop.
    bool waitForStop(std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace ostrel::testsupport
