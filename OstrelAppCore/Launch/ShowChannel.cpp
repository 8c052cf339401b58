#include "OstrelAppCore/Launch/ShowChannel.h"

#include "OstrelGit/SocketServer.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Paths.h"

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

namespace {

constexpr const char* shownLine = "shown";

} // namespace

ShowChannel::Answer ShowChannel::post(const std::string& lockName, std::chrono::milliseconds wait)
{
    const auto fd = UnixSocket::connect(socketPath(lockName), 1.0);
    if (!fd)
        return Answer::nobody;
    Answer answer = Answer::nobody;
    if (UnixSocket::peerIsMe(*fd) && UnixSocket::writeAll(*fd, asBytes(notificationName(lockName) + "\n"))) {
        answer = Answer::silent;
        try {
            const platform::CancelToken never;
            if (UnixSocket::readLine(*fd, 64, platform::Clock::now() + wait, never) == shownLine)
                answer = Answer::shown;
        } catch (const std::exception&) {
            // Too late, or the copy closed without answering: it did not show its window.
        }
    }
    ::close(*fd);
    return answer;
}

struct ShowChannel::Impl {
    std::unique_ptr<git::SocketServer> socket;
};

ShowChannel::ShowChannel(const std::string& lockName, std::function<bool()> onShow) : m_impl(std::make_unique<Impl>())
{
    // The one line must be whole within a second; a few callers at a time (a starting copy
    // probes the socket, then posts).
    auto serve = [expected = notificationName(lockName), onShow = std::move(onShow)](
                     int fd, const platform::CancelToken& stopping) {
        const auto deadline = platform::Clock::now() + std::chrono::seconds(1);
        if (UnixSocket::readLine(fd, 256, deadline, stopping) == expected && onShow())
            UnixSocket::writeAll(fd, asBytes(std::string(shownLine) + "\n"), platform::Clock::now() + std::chrono::seconds(1));
    };
    m_impl->socket = std::make_unique<git::SocketServer>(
        git::SocketServer::Options{socketPath(lockName), "Another copy of Ostrel is already running.", 8, "ostrel-show"},
        std::move(serve));
}

ShowChannel::~ShowChannel() = default;

} // namespace ostrel::core
