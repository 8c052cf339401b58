#include "OstrelPlatform/WebSocket.h"

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

#include <curl/curl.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace ostrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view acceptSalt = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t headLimit = 64 * 1024;

enum Opcode : uint8_t { Continuation = 0x0, TextFrame = 0x1, BinaryFrame = 0x2, CloseFrame = 0x8, Ping = 0x9, Pong = 0xA };

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

const char* const notOpened = "The live connection to the server could not be opened.";
const char* const closedText = "The live connection to the server is closed.";
const char* const endedText = "The live connection to the server ended unexpectedly.";

} // namespace

struct WebSocket::Impl {
    std::string url;
    Options options;

    std::mutex openLock;     // guards state and failure; held while opening
    enum class State { Fresh, Open, Failed } state = State::Fresh;
    std::string failure;
    std::atomic<bool> opened{false};

    CURL* easy = nullptr;
    int sock = -1;
    int wake = -1;           // an eventfd, written once by close() to end every wait

    std::mutex io;           // around each library send or receive call
    std::mutex sending;      // one whole frame at a time
    std::mutex receiving;    // one receive at a time; guards inbox
    Bytes inbox;

    std::atomic<bool> closed{false};
    std::atomic<uint16_t> closeCode{0};

    Impl(std::string address, Options chosen) : url(std::move(address)), options(std::move(chosen))
    {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Impl()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (wake >= 0)
            ::close(wake);
    }

    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Impl*>(self)->closed.load() ? 1 : 0;
    }

    // Ready for `events`: true; false when close() was called (unless `evenClosed`) or the
    // deadline passed.
    bool waitFor(short events, std::optional<Clock::time_point> deadline, bool evenClosed)
    {
        for (;;) {
            pollfd fds[2] = {{sock, events, 0}, {wake, POLLIN, 0}};
            int timeout = -1;
            if (deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0)
                    return false;
                timeout = static_cast<int>(std::min<long long>(left, 60'000));
            }
            const int ready = ::poll(fds, evenClosed ? 1 : 2, timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (!evenClosed && (fds[1].revents & POLLIN))
                return false;
            if (fds[0].revents)
                return true;
        }
    }

    // Throws WebSocketError with `failureText` when the bytes cannot all be sent.
    void rawSend(ByteView bytes, std::optional<Clock::time_point> deadline, bool evenClosed, const char* failureText)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            size_t sent = 0;
            CURLcode code;
            {
                std::lock_guard lock(io);
                code = curl_easy_send(easy, bytes.data() + done, bytes.size() - done, &sent);
            }
            if (code == CURLE_OK) {
                done += sent;
                continue;
            }
            if (code != CURLE_AGAIN || !waitFor(POLLOUT, deadline, evenClosed))
                throw WebSocketError(failureText);
        }
    }

    // Bytes appended to `into`: their count; 0 at the end of the stream; none when close() was
    // called or the deadline passed. A failed read throws.
    std::optional<size_t> rawReceive(Bytes& into, std::optional<Clock::time_point> deadline)
    {
        uint8_t buffer[16384];
        for (;;) {
            if (closed.load())
                return std::nullopt;
            size_t got = 0;
            CURLcode code;
            {
                std::lock_guard lock(io);
                code = curl_easy_recv(easy, buffer, sizeof buffer, &got);
            }
            if (code == CURLE_OK) {
                into.insert(into.end(), buffer, buffer + got);
                return got;
            }
            if (code != CURLE_AGAIN)
                throw WebSocketError(endedText);
            if (!waitFor(POLLIN, deadline, false))
                return std::nullopt;
        }
    }

    void ensureOpen()
    {
        std::lock_guard lock(openLock);
        if (state == State::Open)
            return;
        if (state == State::Failed)
            throw WebSocketError(failure);
        try {
            if (closed.load())
                throw WebSocketError(closedText);
            open();
            state = State::Open;
            opened = true;
        } catch (const WebSocketError& error) {
            state = State::Failed;
            failure = error.what();
            throw;
        }
    }

    void open()
    {
        initialiseCurl();
        const auto parsed = Url::parse(url);
        const auto separator = url.find("://");
        if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->host.empty()
            || separator == std::string::npos)
            throw WebSocketError("The live connection's address is not valid.");
        const std::string rest = url.substr(separator + 3);
        const auto pathStart = rest.find_first_of("/?");
        const std::string authority = rest.substr(0, pathStart);
        std::string target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
        if (target.front() == '?')
            target.insert(target.begin(), '/');
        const std::string transportUrl = (parsed->scheme == "wss" ? "https://" : "http://") + authority + "/";

        easy = curl_easy_init();
        if (!easy)
            throw WebSocketError(notOpened);
        curl_easy_setopt(easy, CURLOPT_URL, transportUrl.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        if (options.trustedCertificates) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.trustedCertificates->c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        if (curl_easy_perform(easy) != CURLE_OK)
            throw WebSocketError(notOpened);
        curl_socket_t active = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK || active == CURL_SOCKET_BAD)
            throw WebSocketError(notOpened);
        sock = static_cast<int>(active);

        const auto deadline = Clock::now() + options.connectTimeout;
        const std::string key = Crypto::base64(Crypto::randomBytes(16));
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
            + "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Ostrel/0.1\r\n\r\n";
        rawSend(toBytes(request), deadline, false, notOpened);

        Bytes head;
        size_t end = std::string::npos;
        while (end == std::string::npos) {
            if (head.size() > headLimit)
                throw WebSocketError(notOpened);
            const auto got = rawReceive(head, deadline);
            if (!got || *got == 0)
                throw WebSocketError(closed.load() ? closedText : notOpened);
            const std::string_view seen(reinterpret_cast<const char*>(head.data()), head.size());
            end = seen.find("\r\n\r\n");
        }
        const std::string text(reinterpret_cast<const char*>(head.data()), end);
        inbox.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());

        size_t lineEnd = text.find("\r\n");
        const std::string status = text.substr(0, lineEnd);
        if (status.rfind("HTTP/1.1 101", 0) != 0)
            throw WebSocketError(notOpened);
        bool upgrade = false;
        bool accepted = false;
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = text.find("\r\n", start);
            const std::string line = text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string name = Text::asciiLowercased(trimmed(line.substr(0, colon)));
            const std::string value = trimmed(line.substr(colon + 1));
            if (name == "upgrade")
                upgrade = Text::asciiLowercased(value) == "websocket";
            else if (name == "sec-websocket-accept")
                accepted = value == acceptFor(key);
        }
        if (!upgrade || !accepted)
            throw WebSocketError(notOpened);
        if (closed.load())
            throw WebSocketError(closedText);
    }

    void sendFrame(uint8_t opcode, ByteView payload, bool evenClosed, std::optional<Clock::time_point> deadline)
    {
        std::lock_guard lock(sending);
        if (closed.load() && !evenClosed)
            throw WebSocketError(closedText);
        Bytes frame;
        frame.reserve(payload.size() + 14);
        frame.push_back(static_cast<uint8_t>(0x80 | opcode));
        if (payload.size() < 126) {
            frame.push_back(static_cast<uint8_t>(0x80 | payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            frame.push_back(0x80 | 126);
            frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
            frame.push_back(static_cast<uint8_t>(payload.size()));
        } else {
            frame.push_back(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> shift));
        }
        const Bytes mask = Crypto::randomBytes(4);
        frame.insert(frame.end(), mask.begin(), mask.end());
        for (size_t i = 0; i < payload.size(); ++i)
            frame.push_back(payload[i] ^ mask[i % 4]);
        rawSend(frame, deadline, evenClosed, closed.load() ? closedText : endedText);
    }

    void close(uint16_t code)
    {
        bool expected = false;
        if (!closed.compare_exchange_strong(expected, true))
            return;
        uint16_t none = 0;
        closeCode.compare_exchange_strong(none, code);
        if (wake >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
        }
        if (!opened.load())
            return;
        const uint16_t sent = closeCode.load();
        const uint8_t body[2] = {static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent)};
        try {
            sendFrame(CloseFrame, ByteView(body, sent == 1005 ? 0 : 2), true, Clock::now() + std::chrono::seconds(1));
        } catch (const WebSocketError&) {
        }
        ::shutdown(sock, SHUT_RDWR);
    }

    // At least `count` bytes in the inbox: true; false when the stream ended or close() was
    // called. A failed read throws.
    bool fill(size_t count)
    {
        while (inbox.size() < count) {
            const auto got = rawReceive(inbox, std::nullopt);
            if (!got || *got == 0)
                return false;
        }
        return true;
    }

    std::optional<std::string> ended()
    {
        if (closeCode.load() != 0 || closed.load())
            return std::nullopt;
        throw WebSocketError(endedText);
    }

    std::optional<std::string> receive()
    {
        std::lock_guard lock(receiving);
        Bytes message;
        std::optional<uint8_t> kind;
        for (;;) {
            if (closed.load())
                return std::nullopt;
            bool ok;
            try {
                ok = fill(2);
            } catch (const WebSocketError&) {
                return ended();
            }
            if (!ok)
                return ended();
            const bool fin = inbox[0] & 0x80;
            const uint8_t opcode = inbox[0] & 0x0F;
            const bool masked = inbox[1] & 0x80;
            uint64_t length = inbox[1] & 0x7F;
            size_t header = 2;
            if (length >= 126) {
                const size_t extra = length == 126 ? 2 : 8;
                try {
                    ok = fill(2 + extra);
                } catch (const WebSocketError&) {
                    return ended();
                }
                if (!ok)
                    return ended();
                length = 0;
                for (size_t i = 0; i < extra; ++i)
                    length = (length << 8) | inbox[2 + i];
                header += extra;
            }
            if (masked || (opcode >= 0x8 && (length > 125 || !fin))) {
                // A server never masks, and control frames are short and whole.
                close(1002);
                return std::nullopt;
            }
            // What came before is within the bound; adding a length near 2^64 to it would wrap.
            if (opcode < 0x8 && length > options.maxMessage - message.size()) {
                close(tooBig);
                return std::nullopt;
            }
            try {
                ok = fill(header + length);
            } catch (const WebSocketError&) {
                return ended();
            }
            if (!ok)
                return ended();
            const Bytes payload(inbox.begin() + static_cast<std::ptrdiff_t>(header),
                                inbox.begin() + static_cast<std::ptrdiff_t>(header + length));
            inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(header + length));

            switch (opcode) {
            case CloseFrame: {
                const uint16_t code = payload.size() >= 2 ? static_cast<uint16_t>((payload[0] << 8) | payload[1]) : 1005;
                uint16_t none = 0;
                closeCode.compare_exchange_strong(none, code);
                close(code);
                return std::nullopt;
            }
            case Ping:
                try {
                    sendFrame(Pong, payload, false, std::nullopt);
                } catch (const WebSocketError&) {
                }
                continue;
            case Pong:
                continue;
            case TextFrame:
            case BinaryFrame:
                if (kind) {
                    close(1002);
                    return std::nullopt;
                }
                kind = opcode;
                message = payload;
                break;
            case Continuation:
                if (!kind) {
                    close(1002);
                    return std::nullopt;
                }
                message.insert(message.end(), payload.begin(), payload.end());
                break;
            default:
                close(1002);
                return std::nullopt;
            }
            if (fin)
                return Text::repairUtf8(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
        }
    }
};

WebSocket::WebSocket(std::string url) : WebSocket(std::move(url), Options{}) {}

WebSocket::WebSocket(std::string url, Options options)
    : m_impl(std::make_unique<Impl>(std::move(url), std::move(options)))
{
}

WebSocket::~WebSocket() = default;

void WebSocket::send(std::string_view text)
{
    m_impl->ensureOpen();
    m_impl->sendFrame(TextFrame, toBytes(text), false, std::nullopt);
}

std::optional<std::string> WebSocket::receive()
{
    m_impl->ensureOpen();
    return m_impl->receive();
}

void WebSocket::close(uint16_t code)
{
    m_impl->close(code);
}

uint16_t WebSocket::closeCode() const
{
    return m_impl->closeCode.load();
}

std::string WebSocket::acceptFor(std::string_view key)
{
    std::string joined(key);
    joined += acceptSalt;
    return Crypto::base64(Crypto::sha1(toBytes(joined)));
}

} // namespace ostrel::platform
