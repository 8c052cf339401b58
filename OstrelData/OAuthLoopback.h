#pragma once
// The end of a browser sign-in: PKCE (a random verifier kept in memory, its S256 challenge
// sent out, RFC 7636) and a one-purpose HTTP listener on 127.0.0.1 that catches the browser's
// return, answers it with a fixed page and hands the code or error it carried to the waiter.
//
// The listener binds only the loopback address, on the first port of its list that is free
// (another program, or another sign-in, may hold the others). Its pages carry nothing of the
// request. wait() does its socket work on a thread of its own and ends on the first request
// that carries a result, on its deadline, on stop() or on its cancel token.

#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data {

namespace Pkce {
    // 48 secure random bytes as 64 base64url characters.
    std::string newVerifier();
    // The S256 challenge: SHA-256 of the verifier, 43 base64url characters.
    std::string challenge(std::string_view verifier);
} // namespace Pkce

struct OAuthResult {
    std::optional<std::string> code;
    std::optional<std::string> error;
    std::optional<std::string> errorDescription;

    bool operator==(const OAuthResult&) const = default;
};

class OAuthLoopback : public std::enable_shared_from_this<OAuthLoopback> {
public:
    static constexpr uint16_t defaultPorts[] = {47821, 47822, 47823};

    // Listens on the first port of `ports` that can be bound (the default ports when none are
    // given); SupabaseError (status 0, code "port") when none can.
    static std::shared_ptr<OAuthLoopback> start(const std::optional<std::vector<uint16_t>>& ports = std::nullopt);
    ~OAuthLoopback();   // stop()
    OAuthLoopback(const OAuthLoopback&) = delete;
    OAuthLoopback& operator=(const OAuthLoopback&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>/".
    std::string redirectUri() const;

    // The page shown after a return that carries a code; set before wait().
    void setSuccessPage(std::string title, std::string text);
    std::string successTitle() const;
    std::string successText() const;

    // Waits at most `timeout` for a request carrying a code or an error and gives what it
    // carried. The deadline, stop() and `cancel` all end it with ostrel::CancelledError.
    OAuthResult wait(std::chrono::milliseconds timeout, const platform::CancelToken& cancel = {});
    // Closes the listening socket once; any thread, any number of times.
    void stop();

    // The result one request line carries, or nothing.
    static std::optional<OAuthResult> parse(std::string_view requestLine);
    // The first line of a request from an accepted connection (at most 8,192 bytes).
    static std::string readRequestLine(int fd);

    static constexpr std::string_view portProblem =
        "Ostrel couldn't open a local port to finish the Google sign-in. Close other programs that may be "
        "using ports 47821 to 47823 and try again.";

private:
    struct Token {};

public:
    OAuthLoopback(Token, int fd, uint16_t port);

private:
    OAuthResult serve(platform::Deadline deadline, const platform::CancelToken& cancel);
    bool isClosed() const;
    void answer(int connection, const std::optional<OAuthResult>& result) const;
    void leave();

    const int m_fd;
    const uint16_t m_port;
    // Guards m_closed, m_waiters and the page texts. The socket is closed by stop() when no
    // wait is polling it, else by the last wait to leave, so it is never closed under a poll.
    mutable std::mutex m_lock;
    bool m_closed = false;
    bool m_fdClosed = false;
    int m_waiters = 0;
    std::string m_successTitle = "You're signed in";
    std::string m_successText = "You can close this tab and go back to Ostrel.";
};

} // namespace ostrel::data
