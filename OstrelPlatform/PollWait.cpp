#include "OstrelPlatform/PollWait.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

// Rounded up, so a poll never ends just before the deadline; no deadline waits without end.
int pollTimeout(Deadline deadline)
{
    if (deadline == Deadline::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

} // namespace

CancelWake::CancelWake(const CancelToken& cancel)
{
    if (!cancel.stopToken().stop_possible())
        return;
    m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    m_callback.emplace(cancel.stopToken(), Signal{m_fd});
}

CancelWake::~CancelWake()
{
    m_callback.reset();             // no signal can arrive once the descriptor is gone
    if (m_fd >= 0)
        ::close(m_fd);
}

void CancelWake::Signal::operator()() const noexcept
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

WaitEnd PollWait::poll(std::span<pollfd> fds, Deadline deadline)
{
    // The caller's entries and the wake after them; a few entries need no allocation.
    std::array<pollfd, 4> few;
    std::vector<pollfd> many;
    std::span<pollfd> all;
    if (fds.size() < few.size()) {
        all = std::span<pollfd>(few).first(fds.size() + 1);
    } else {
        many.resize(fds.size() + 1);
        all = many;
    }
    for (;;) {
        if (m_cancel.isCancelled())
            return WaitEnd::Cancelled;
        std::copy(fds.begin(), fds.end(), all.begin());
        all.back() = pollfd{m_wakeFd, POLLIN, 0};
        const int ready = ::poll(all.data(), all.size(), pollTimeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (m_cancel.isCancelled())
            return WaitEnd::Cancelled;
        for (size_t i = 0; i < fds.size(); ++i)
            fds[i].revents = all[i].revents;
        if (ready > 0 && std::any_of(fds.begin(), fds.end(), [](const pollfd& entry) { return entry.revents != 0; }))
            return WaitEnd::Ready;
        if (Clock::now() >= deadline)
            return WaitEnd::TimedOut;
    }
}

WaitEnd PollWait::wait(int fd, short events, Deadline deadline)
{
    pollfd entry{fd, events, 0};
    return poll(std::span<pollfd>(&entry, 1), deadline);
}

WaitEnd waitReady(int fd, short events, Deadline deadline, const CancelToken& cancel)
{
    return PollWait(cancel).wait(fd, events, deadline);
}

} // namespace ostrel::platform
