#pragma once
// HTTP(S) requests over libcurl, in place of the platform's URL sessions. A call blocks the
// calling (worker) thread until the whole answer has arrived, the time limit passes or the
// CancelToken is cancelled. Streamed answers hand each piece of the body to a callback as it
// comes. Only http and https are spoken; redirects are not followed unless asked for. What a
// server may send is bounded while it arrives: the head's lines, and the body (after any
// decoding) by the request's own bound or, for whole answers, the client's.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace ostrel::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request that did not get an HTTP answer. what() is a sentence for the person; detail()
// holds the transport library's own text for logs.
class HttpError : public ostrel::Error {
public:
    enum class Kind {
        InvalidUrl,   // the address does not parse, or names a scheme other than http/https
        Timeout,      // the time limit (whole request, or idle) passed
        Cancelled,    // the CancelToken was cancelled, or a stream callback asked to stop
        Network,      // anything else: refused connection, unknown host, TLS failure...
        TooLarge,     // the answer's head or body passed its bound; the rest was not read
    };
    HttpError(Kind kind, const std::string& message, std::string detail = {})
        : Error(message), m_kind(kind), m_detail(std::move(detail))
    {
    }
    Kind kind() const { return m_kind; }
    const std::string& detail() const { return m_detail; }

private:
    Kind m_kind;
    std::string m_detail;
};

// A connection that Options::allowConnection refused: nothing was sent on it.
class HttpRefusedError : public HttpError {
public:
    HttpRefusedError() : HttpError(Kind::Network, "The connection was refused by a safety check.") {}
};

enum class FollowRedirects { No, Yes };

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::optional<Bytes> body;     // none: no body is sent (and no Content-Length for GET)
    // The whole exchange, from connecting to the last byte; none: the client's default.
    std::optional<std::chrono::milliseconds> timeout;
    // Longest quiet time while waiting for the answer; none: no idle limit.
    std::optional<std::chrono::milliseconds> idleTimeout;
    FollowRedirects followRedirects = FollowRedirects::No;
    // The most body bytes read; more ends the request with HttpError TooLarge, before the piece
    // that passes it is handed on. None: Options::maxBodyBytes for send(), no bound for stream().
    std::optional<size_t> maxBodyBytes;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;           // of the final answer, names as sent
    Bytes body;                    // empty for streamed answers

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::string text() const { return toString(body); }
};

class Http {
public:
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(30);
        std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
        HttpHeaders defaultHeaders;      // sent with every request unless the request sets it
        // A PEM file holding the only certificates to trust (a test's own server); none: the
        // system's trust store. Certificates and host names are always verified.
        std::optional<std::string> trustedCertificates;
        // Connection redirections in libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" form
        // (an empty part matches any); the request still names, and TLS still checks, HOST.
        std::vector<std::string> connectTo;
        // Asked for the address of every connection about to be made; false refuses it and
        // the request fails with HttpRefusedError.
        std::function<bool(const ::sockaddr* address)> allowConnection;
        // The largest body send() keeps for a request that names no bound of its own.
        size_t maxBodyBytes = size_t{16} << 20;
    };

    // The most bytes of header lines one answer may send, redirects and interim answers
    // included; the largest a real server sends is a few KiB.
    static constexpr size_t MaxHeadBytes = size_t{256} << 10;

    // Called once the status line and headers of the final answer are in, before any body. A
    // request that follows no redirects has its head handed on as soon as it is complete, even
    // when the body takes long to start.
    using HeadHandler = std::function<void(const HttpResponse& head)>;
    // Each piece of the body as it arrives; return false to stop (HttpError Cancelled).
    using BodyHandler = std::function<bool(ByteView piece)>;

    Http();
    explicit Http(Options options);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // The whole answer. Any HTTP status is an answer; only transport failures throw HttpError.
    // Header pairs set their header: a later pair of the same name (ASCII case ignored)
    // replaces an earlier one.
    HttpResponse send(const HttpRequest& request, const CancelToken& cancel = {});
    // The answer's head, with the body handed to `onBody` piece by piece.
    HttpResponse stream(const HttpRequest& request, const HeadHandler& onHead,
                        const BodyHandler& onBody, const CancelToken& cancel = {});

    const Options& options() const { return m_options; }

    // True when `url` parses as an absolute http or https address with a host.
    static bool isValidUrl(std::string_view url);

private:
    struct Impl;
    Options m_options;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::platform
