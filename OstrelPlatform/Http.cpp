#include "OstrelPlatform/Http.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>

namespace ostrel::platform {

namespace {

bool equalsAscii(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One library code to one sentence; the library's own text goes into detail().
HttpError describe(CURLcode code, const char* buffer)
{
    std::string detail = buffer && *buffer ? buffer : curl_easy_strerror(code);
    using Kind = HttpError::Kind;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError(Kind::Timeout, "The request timed out.", detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpError(Kind::InvalidUrl, "The address is not valid.", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError(Kind::Network, "A server with the specified host name could not be found.", detail);
    case CURLE_COULDNT_CONNECT:
        return HttpError(Kind::Network, "Could not connect to the server.", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return HttpError(Kind::Network, "A TLS error caused the secure connection to fail.", detail);
    case CURLE_GOT_NOTHING:
        return HttpError(Kind::Network, "The server closed the connection without answering.", detail);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return HttpError(Kind::Network, "The network connection was lost.", detail);
    default:
        return HttpError(Kind::Network, "The network request failed.", detail);
    }
}

struct CurlList {
    curl_slist* head = nullptr;
    ~CurlList() { curl_slist_free_all(head); }
    void add(const std::string& line)
    {
        if (auto* next = curl_slist_append(head, line.c_str()))
            head = next;
        else
            throw std::bad_alloc();
    }
};

// A pair of handles kept for reuse: the multi handle owns the connection cache, so a
// request that takes a used pair can reuse its open connection.
struct Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Transfer() : easy(curl_easy_init()), multi(curl_multi_init())
    {
        if (!easy || !multi)
            throw HttpError(HttpError::Kind::Network, "The network request could not be started.");
    }
    ~Transfer()
    {
        curl_multi_cleanup(multi);
        curl_easy_cleanup(easy);
    }
};

// What the callbacks of one request share with the loop that drives it.
struct Exchange {
    HttpResponse response;
    const Http::HeadHandler* onHead = nullptr;
    const Http::BodyHandler* onBody = nullptr;
    bool headDelivered = false;
    bool earlyHead = false;               // hand the head on as soon as it is complete
    bool stopped = false;                 // a body handler asked to stop
    bool refused = false;                 // allowConnection refused a connection
    bool tooLarge = false;                // the head or the body passed its bound
    size_t headBytes = 0;
    size_t bodyBytes = 0;
    size_t bodyLimit = SIZE_MAX;
    const std::function<bool(const sockaddr*)>* allowConnection = nullptr;
    std::exception_ptr failure;           // thrown by a handler
    Clock::time_point lastActivity = Clock::now();
    CURL* easy = nullptr;

    void deliverHead()
    {
        if (headDelivered)
            return;
        headDelivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        if (onHead && *onHead)
            (*onHead)(response);
    }
};

// A body whose announced length already passes the bound is refused before any of it is read;
// one that fits is given its room at once, so a whole answer is not copied as it grows. A coded
// body's length is that of its coding, so only a plain one is judged by it.
bool refuseAnnouncedBody(Exchange& exchange)
{
    curl_off_t length = -1;
    if (curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0
        || exchange.response.header("Content-Encoding"))
        return true;
    if (static_cast<uint64_t>(length) > exchange.bodyLimit) {
        exchange.tooLarge = true;
        return false;
    }
    if (!exchange.onBody)
        exchange.response.body.reserve(static_cast<size_t>(length));
    return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* context)
{
    auto& exchange = *static_cast<Exchange*>(context);
    const std::string_view line(data, size * count);
    exchange.lastActivity = Clock::now();
    exchange.headBytes += line.size();
    if (exchange.headBytes > Http::MaxHeadBytes) {
        exchange.tooLarge = true;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        exchange.response.headers.clear();    // a new answer (after 100-continue or a redirect)
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && !refuseAnnouncedBody(exchange))
            return 0;
        if (exchange.earlyHead && status >= 200) {
            try {
                exchange.deliverHead();
            } catch (...) {
                exchange.failure = std::current_exception();
                return 0;
            }
        }
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        exchange.response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return line.size();
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* context)
{
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    exchange.lastActivity = Clock::now();
    try {
        exchange.deliverHead();
        if (length > exchange.bodyLimit - exchange.bodyBytes) {
            exchange.tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        exchange.bodyBytes += length;
        const ByteView piece(reinterpret_cast<const uint8_t*>(data), length);
        if (exchange.onBody) {
            if (!(*exchange.onBody)(piece)) {
                exchange.stopped = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            exchange.response.body.insert(exchange.response.body.end(), piece.begin(), piece.end());
        }
    } catch (...) {
        exchange.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

curl_socket_t openSocket(void* context, curlsocktype purpose, curl_sockaddr* address)
{
    auto& exchange = *static_cast<Exchange*>(context);
    if (purpose == CURLSOCKTYPE_IPCXN && exchange.allowConnection && *exchange.allowConnection
        && !(*exchange.allowConnection)(&address->addr)) {
        exchange.refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Each pair sets its header: a later one of the same name takes the earlier one's place.
HttpHeaders replacingDuplicates(const HttpHeaders& headers)
{
    HttpHeaders out;
    for (const auto& [name, value] : headers) {
        const auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return equalsAscii(h.first, name); });
        if (same == out.end())
            out.emplace_back(name, value);
        else
            same->second = value;
    }
    return out;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name)
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsAscii(h.first, name); });
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equalsAscii(key, name))
            return value;
    return std::nullopt;
}

struct Http::Impl {
    std::mutex mutex;                            // guards idle
    std::vector<std::unique_ptr<Transfer>> idle;

    std::unique_ptr<Transfer> take()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto transfer = std::move(idle.back());
                idle.pop_back();
                return transfer;
            }
        }
        return std::make_unique<Transfer>();
    }
    void give(std::unique_ptr<Transfer> transfer)
    {
        std::lock_guard lock(mutex);
        if (idle.size() < 16)
            idle.push_back(std::move(transfer));
    }
};

Http::Http() : Http(Options{}) {}

Http::Http(Options options) : m_options(std::move(options)), m_impl(std::make_unique<Impl>())
{
    initialiseCurl();
}

Http::~Http() = default;

bool Http::isValidUrl(std::string_view url)
{
    initialiseCurl();
    CURLU* handle = curl_url();
    if (!handle)
        return false;
    const std::string text(url);
    bool valid = text.find('\0') == std::string::npos
        && curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    if (valid) {
        char* scheme = nullptr;
        char* host = nullptr;
        valid = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host
            && (equalsAscii(scheme, "http") || equalsAscii(scheme, "https"));
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return valid;
}

HttpResponse Http::send(const HttpRequest& request, const CancelToken& cancel)
{
    return stream(request, {}, {}, cancel);
}

HttpResponse Http::stream(const HttpRequest& request, const HeadHandler& onHead, const BodyHandler& onBody,
                          const CancelToken& cancel)
{
    if (!isValidUrl(request.url))
        throw HttpError(HttpError::Kind::InvalidUrl, "The address is not valid.", request.url);

    auto transfer = m_impl->take();
    CURL* easy = transfer->easy;
    curl_easy_reset(easy);

    Exchange exchange;
    exchange.easy = easy;
    exchange.earlyHead = request.followRedirects == FollowRedirects::No;
    exchange.allowConnection = &m_options.allowConnection;
    exchange.onHead = &onHead;
    exchange.onBody = onBody ? &onBody : nullptr;
    exchange.bodyLimit = request.maxBodyBytes.value_or(onBody ? SIZE_MAX : m_options.maxBodyBytes);
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CurlList headers;
    const HttpHeaders requestHeaders = replacingDuplicates(request.headers);
    for (const auto& [name, value] : requestHeaders)
        headers.add(value.empty() ? name + ";" : name + ": " + value);
    for (const auto& [name, value] : m_options.defaultHeaders)
        if (!hasHeader(requestHeaders, name))
            headers.add(name + ": " + value);
    // curl would otherwise add a form content type to bodies and wait for 100-continue.
    if (!hasHeader(requestHeaders, "Content-Type") && !hasHeader(m_options.defaultHeaders, "Content-Type"))
        headers.add("Content-Type:");
    headers.add("Expect:");
    CurlList connectTo;
    for (const auto& entry : m_options.connectTo)
        connectTo.add(entry);

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects == FollowRedirects::Yes ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(m_options.timeout).count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.head);
    if (connectTo.head)
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.head);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
    if (m_options.trustedCertificates) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.trustedCertificates->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyPiece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);

    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (request.body || request.method == "POST") {
            static const char empty[] = "";
            const char* bytes = request.body && !request.body->empty()
                ? reinterpret_cast<const char*>(request.body->data()) : empty;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body ? request.body->size() : 0));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes);
        }
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLM* multi = transfer->multi;
    curl_multi_add_handle(multi, easy);
    std::stop_callback wake(cancel.stopToken(), [multi] { curl_multi_wakeup(multi); });

    bool cancelled = false;
    bool idleExpired = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (running == 0)
            break;
        if (cancel.isCancelled()) {
            cancelled = true;
            break;
        }
        if (request.idleTimeout && Clock::now() - exchange.lastActivity > *request.idleTimeout) {
            idleExpired = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }

    CURLcode result = CURLE_OK;
    bool finished = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
            finished = true;
        }
    }
    curl_multi_remove_handle(multi, easy);

    // A transfer stopped in the middle may leave a connection in an unknown state; only a
    // finished one goes back for reuse.
    if (finished && result == CURLE_OK && !cancelled && !idleExpired)
        m_impl->give(std::move(transfer));

    if (exchange.failure)
        std::rethrow_exception(exchange.failure);
    if (exchange.refused)
        throw HttpRefusedError();
    if (exchange.tooLarge)
        throw HttpError(HttpError::Kind::TooLarge, "The server's answer was too large.",
                        exchange.headBytes > MaxHeadBytes
                            ? "header lines past " + std::to_string(MaxHeadBytes) + " bytes"
                            : "body past " + std::to_string(exchange.bodyLimit) + " bytes");
    if (cancelled || exchange.stopped)
        throw HttpError(HttpError::Kind::Cancelled, "The request was cancelled.");
    if (idleExpired)
        throw HttpError(HttpError::Kind::Timeout, "The request timed out.", "no data within the idle limit");
    if (!finished)
        throw HttpError(HttpError::Kind::Network, "The network request failed.", "transfer did not complete");
    if (result != CURLE_OK)
        throw describe(result, errorBuffer);

    exchange.deliverHead();
    return std::move(exchange.response);
}

} // namespace ostrel::platform
