#include "OstrelAppCore/Launch/ShowChannel.h"

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Paths.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel::core {

namespace UnixSocket = git::UnixSocket;

std::string ShowChannel::notificationName(const std::string& lockName)
{
    return "ostrel.show." + lockName;
}

std::string ShowChannel::socketPath(const std::string& lockName)
{
    // The runtime folder is the session's own place for sockets; without one, the data folder.
    const auto folder = platform::Paths::runtimeFolder().value_or(platform::Paths::dataFolder());
    return (folder / (lockName + ".sock")).string();
}

bool ShowChannel::post(const std::string& lockName)
{
    const auto fd = UnixSocket::connect(socketPath(lockName), 1.0);
    if (!fd)
        return false;
    const bool sent = UnixSocket::peerIsMe(*fd)
        && UnixSocket::writeAll(*fd, asBytes(notificationName(lockName) + "\n"));
    ::close(*fd);
    return sent;
}

struct ShowChannel::Impl {
    std::string path;
    std::string expected;
    std::function<void()> onShow;
    int listener = -1;
    std::thread thread;

    void serve()
    {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return;                     // the listener was shut down
            }
            UnixSocket::setTimeouts(fd, 1.0);
            const bool show = UnixSocket::peerIsMe(fd) && UnixSocket::readLine(fd, 256) == expected;
            ::close(fd);
            if (show)
                onShow();
        }
    }
};

ShowChannel::ShowChannel(const std::string& lockName, std::function<void()> onShow) : m_impl(std::make_unique<Impl>())
{
    m_impl->path = socketPath(lockName);
    m_impl->expected = notificationName(lockName);
    m_impl->onShow = std::move(onShow);
    m_impl->listener = UnixSocket::listen(m_impl->path, "Another copy of Ostrel is already running.");
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->serve(); });
}

ShowChannel::~ShowChannel()
{
    ::shutdown(m_impl->listener, SHUT_RDWR);
    m_impl->thread.join();
    ::close(m_impl->listener);
    ::unlink(m_impl->path.c_str());
}

} // namespace ostrel::core
