#pragma once
// The end of a browser sign-in: PKCE (a random verifier kept in memory, its S256 challenge
// sent out, RFC 7636) and a one-purpose HTTP listener on 127.0.0.1 that catches the browser's
// return, answers it with a fixed page and hands the code or error it carried to the waiter.
//
// The listener binds only the loopback address, on the first port of its list that is free
// (another program, or another sign-in, may hold the others). Any local account can reach that
// port, so the address it hands out carries a random `state`, and only a request carrying it
// ends the wait; a few requests are served at once, each within one deadline of its own, so a
// caller that drips bytes holds nothing up, and callers already refused, then callers that send
// nothing, yield their slots to newcomers, so another account cannot hold them all. Its pages carry nothing of the request. wait()
// does its socket work on a thread of its own and ends on the first request that carries a
// result and the state, on its deadline, on stop() or on its cancel token (within 50 ms).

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
    std::optional<std::string> state;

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
    // "http://127.0.0.1:<port>/?state=<state>"; the backend adds the code or error to it.
    std::string redirectUri() const;
    // 32 random bytes, base64url: the part of redirectUri() no other program can know.
    const std::string& state() const { return m_state; }

    // The page shown after a return that carries a code; set before wait().
    void setSuccessPage(std::string title, std::string text);
    std::string successTitle() const;
    std::string successText() const;

    // Waits at most `timeout` for a request carrying a code or an error with this listener's
    // state and gives what it carried. stop() and `cancel` end it with ostrel::CancelledError,
    // the deadline with ostrel::TimeoutError ("The sign-in timed out.").
    OAuthResult wait(std::chrono::milliseconds timeout, const platform::CancelToken& cancel = {});
    // Closes the listening socket once; any thread, any number of times.
    void stop();

    // The result one request line carries, or nothing.
    static std::optional<OAuthResult> parse(std::string_view requestLine);
    // The first line of a request (at most 8,192 bytes of it), its line break taken off.
    static std::string requestLine(std::string_view received);
    // Bytes of a request read before its first line counts as whole.
    static constexpr size_t requestLineLimit = 8192;
    // Callers served at once; past it a newcomer takes the slot of one already answered, else
    // of one that has not sent its request line.
    static constexpr size_t maxCallers = 32;

    static constexpr std::string_view portProblem =
        "Ostrel couldn't open a local port to finish the sign-in in your browser, as another program or another "
        "account on this computer holds ports 47821 to 47823: quit that program, or sign that account out, and try "
        "again.";

private:
    struct Token {};

public:
    OAuthLoopback(Token, int fd, uint16_t port);

private:
    struct Caller;
    OAuthResult serve(platform::Deadline deadline, const platform::CancelToken& cancel);
    // Takes the queued connections; the result when one of them has already sent it.
    std::optional<OAuthResult> accept(std::vector<Caller>& callers) const;
    // Reads what a caller sent; the result when its request carried one with our state.
    std::optional<OAuthResult> read(Caller& caller) const;
    bool isClosed() const;
    void answer(int connection, const std::optional<OAuthResult>& result) const;
    void leave();

    const int m_fd;
    const uint16_t m_port;
    const std::string m_state;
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
