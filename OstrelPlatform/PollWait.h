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
    explicit PollWait(const CancelToken& cancel) : m_cancel(cancel), m_own(std::in_place, cancel), m_wakeFd(m_own->fd()) {}
    // Polls `sharedWake`, the descriptor of a CancelWake on the same token that outlives this
    // wait, in place of a wake of its own: any number of threads may poll one wake, as nothing
    // ever reads it, so a pool of waiters costs one descriptor. With -1 a cancel is seen only
    // when the poll ends (at a descriptor or the deadline), for a caller who could not make one.
    PollWait(const CancelToken& cancel, int sharedWake) : m_cancel(cancel), m_wakeFd(sharedWake) {}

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
    std::optional<CancelWake> m_own;
    int m_wakeFd;
};

// A single wait: PollWait(cancel).wait(fd, events, deadline).
WaitEnd waitReady(int fd, short events, Deadline deadline, const CancelToken& cancel = {});

} // namespace ostrel::platform
