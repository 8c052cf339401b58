#pragma once
// Waiting on descriptors against a deadline and a CancelToken, the one way a blocking call of
// this system waits for a descriptor. A cancellable token gets an eventfd that its stop
// callback writes, polled beside the caller's descriptors, so a cancel wakes the waiter at
// once; a token that can never be cancelled costs nothing. A wait is never cut into slices.

#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include <poll.h>

namespace ostrel::platform {

// A descriptor that becomes readable once `cancel` is cancelled (at once when it already is),
// for a poll over other descriptors; -1, which poll skips, for a token that can never be
// cancelled. It never closes the caller's descriptors and may outlive none of them.
class CancelWake {
public:
    explicit CancelWake(const CancelToken& cancel);
    ~CancelWake();
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

    int fd() const { return m_fd; }

private:
    struct Signal {
        int fd;
        void operator()() const noexcept;
    };
    int m_fd = -1;
    std::optional<std::stop_callback<Signal>> m_callback;
};

enum class WaitEnd : uint8_t { Ready, TimedOut, Cancelled };

// One token's waits over any number of polls, so a loop sets its wake up once.
class PollWait {
public:
    explicit PollWait(const CancelToken& cancel) : m_cancel(cancel), m_wake(cancel) {}

    // Waits until one of `fds` reports (their revents filled), `deadline` passes or the token
    // is cancelled, which wins over a descriptor that reports at the same time. A descriptor
    // ready at the deadline still counts as ready. EINTR is retried; another poll failure
    // throws std::system_error.
    WaitEnd poll(std::span<pollfd> fds, Deadline deadline);
    // The same for one descriptor and the events asked for.
    WaitEnd wait(int fd, short events, Deadline deadline);

    const CancelToken& token() const { return m_cancel; }

private:
    CancelToken m_cancel;
    CancelWake m_wake;
};

// A single wait: PollWait(cancel).wait(fd, events, deadline).
WaitEnd waitReady(int fd, short events, Deadline deadline, const CancelToken& cancel = {});

} // namespace ostrel::platform
