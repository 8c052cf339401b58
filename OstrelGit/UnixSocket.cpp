#include "OstrelGit/UnixSocket.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/PollWait.h"
#include "OstrelPlatform/ProcessFacts.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::git {

namespace {

std::string systemError(int code)
{
    return std::strerror(code);
}

// Creates missing folders 0700; existing ones stay as they are.
void makeFolders(const std::filesystem::path& folder)
{
    if (folder.empty() || std::filesystem::exists(folder))
        return;
    makeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::filesystem::filesystem_error("Couldn't create the folder", folder,
                                                std::error_code(errno, std::generic_category()));
}

// Waits until `fd` is ready for `events`; false at the deadline. CancelledError on cancel.
bool ready(platform::PollWait& wait, int fd, short events, platform::Deadline deadline)
{
    switch (wait.wait(fd, events, deadline)) {
    case platform::WaitEnd::Ready:
        return true;
    case platform::WaitEnd::TimedOut:
        return false;
    case platform::WaitEnd::Cancelled:
        break;
    }
    wait.token().throwIfCancelled();
    return false;
}

} // namespace

std::string UnixSocket::defaultFolder()
{
    return platform::Paths::dataFolder().string();
}

sockaddr_un UnixSocket::address(const std::string& path)
{
    if (path.size() > MaxPathBytes)
        throw SocketError("The socket path is too long for Linux (" + std::to_string(path.size())
                          + " bytes, the limit is " + std::to_string(MaxPathBytes) + "): " + path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

int UnixSocket::listen(const std::string& path, const std::string& inUse)
{
    const sockaddr_un addr = address(path);
    makeFolders(std::filesystem::path(path).parent_path());
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        // Only a socket file is ours to replace; anything else at the path is left alone.
        if (!S_ISSOCK(existing.st_mode))
            throw SocketError("There is a file at " + path + " that isn't a socket, so Ostrel left it alone.");
        if (const auto probe = connect(path, 1.0)) {
            ::close(*probe);
            throw SocketError(inUse);
        }
        // Only a stale socket is ours to replace; any other file stays where it is.
        if (!S_ISSOCK(existing.st_mode))
            throw SocketError("Couldn't open " + path + ": something that is not a socket is in the way.");
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketError("Couldn't make a socket: " + systemError(errno) + ".");
    // The process-wide umask is left alone (another thread may be creating files): the
    // socket is bound inside its 0700 folder and narrowed to 0600 before anyone may connect.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int bindError = errno;
        ::close(fd);
        if (bindError == EADDRINUSE)
            throw SocketError(inUse);
        throw SocketError("Couldn't open " + path + ": " + systemError(bindError) + ".");
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        const int chmodError = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw SocketError("Couldn't open " + path + ": " + systemError(chmodError) + ".");
    }
    if (::listen(fd, 16) != 0) {
        const int listenError = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw SocketError("Couldn't listen on " + path + ": " + systemError(listenError) + ".");
    }
    return fd;
}

std::optional<int> UnixSocket::connect(const std::string& path, double timeoutSeconds)
{
    sockaddr_un addr;
    try {
        addr = address(path);
    } catch (const SocketError&) {
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    setTimeouts(fd, timeoutSeconds);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

bool UnixSocket::peerIsMe(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

namespace {

// Linux 6.5's option, named here for older headers.
constexpr int PeerPidFd = 77;

} // namespace

UnixSocket::Peer::Peer(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.pid > 0)
        m_pid = credentials.pid;
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, PeerPidFd, &pidfd, &length) == 0 && pidfd >= 0)
        m_pidfd = pidfd;
}

UnixSocket::Peer::~Peer()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

bool UnixSocket::Peer::stillThere() const
{
    if (!m_pid)
        return false;
    if (m_pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, m_pidfd, 0, nullptr, 0) == 0;
    return ::kill(*m_pid, 0) == 0;
}

std::optional<std::string> UnixSocket::Peer::executable() const
{
    return m_pid ? platform::ProcessFacts::executable(*m_pid, m_pidfd) : std::nullopt;
}

std::optional<std::string> UnixSocket::Peer::parentExecutable() const
{
    return m_pid ? platform::ProcessFacts::parentExecutable(*m_pid, m_pidfd) : std::nullopt;
}

UnixSocket::HangUpWatch::HangUpWatch(int fd, const platform::CancelToken& also)
    : m_stop(::eventfd(0, EFD_CLOEXEC))
{
    m_also.emplace(also.stopToken(), std::function<void()>([this] { m_source.cancel(); }));
    if (m_stop < 0) {
        m_source.cancel();   // unwatched, the wait must not outlive a caller that went
        return;
    }
    m_thread = std::thread([this, fd] {
        pollfd fds[2] = {{fd, POLLRDHUP, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || fds[0].revents)
                m_source.cancel();
            return;
        }
    });
}

UnixSocket::HangUpWatch::~HangUpWatch()
{
    m_also.reset();
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0)
        ::close(m_stop);
}

bool UnixSocket::noSigPipe(int)
{
    return true;
}

void UnixSocket::setTimeouts(int fd, double seconds)
{
    timeval interval{};
    interval.tv_sec = static_cast<time_t>(std::trunc(seconds));
    interval.tv_usec = static_cast<suseconds_t>((seconds - std::trunc(seconds)) * 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &interval, sizeof interval);
}

std::optional<std::string> UnixSocket::readLine(int fd, long limit)
{
    if (limit <= 0)
        return std::nullopt;
    std::string buffer;
    for (;;) {
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);   // one byte at a time: what follows stays unread
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (byte == '\n')
            return platform::Text::repairUtf8(buffer);
        buffer += byte;
        if (static_cast<long>(buffer.size()) >= limit)
            return std::nullopt;
    }
    if (buffer.empty())
        return std::nullopt;
    return platform::Text::repairUtf8(buffer);
}

bool UnixSocket::writeAll(int fd, ByteView bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(sent));
    }
    return true;
}

std::optional<Bytes> UnixSocket::readExactly(int fd, size_t count)
{
    Bytes buffer(count);
    size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, buffer.data() + filled, count - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    return buffer;
}

std::optional<std::string> UnixSocket::readLine(int fd, size_t limit, platform::Deadline deadline,
                                                const platform::CancelToken& cancel)
{
    LineRead read = readBoundedLine(fd, limit, deadline, cancel);
    if (read.outcome != LineRead::Outcome::Line)
        return std::nullopt;
    return std::move(read.line);
}

UnixSocket::LineRead UnixSocket::readBoundedLine(int fd, size_t limit, platform::Deadline deadline,
                                                 const platform::CancelToken& cancel)
{
    using Outcome = LineRead::Outcome;
    platform::PollWait wait(cancel);
    std::string line;
    std::string chunk(65536, '\0');
    while (line.size() <= limit) {
        if (!ready(wait, fd, POLLIN, deadline))
            return {};
        // Never more than one past the limit, so a line past it costs no more than that.
        const size_t room = std::min(chunk.size(), limit + 1 - line.size());
        const ssize_t got = ::recv(fd, chunk.data(), room, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return {};
        const std::string_view piece(chunk.data(), static_cast<size_t>(got));
        const size_t end = piece.find('\n');
        line.append(piece.substr(0, end));
        if (end != std::string_view::npos && line.size() <= limit)
            return {Outcome::Line, platform::Text::repairUtf8(line)};
        if (got == 0)   // a request cut off before its line feed is none
            return {};
    }
    return {Outcome::TooLong, {}};
}

std::optional<Bytes> UnixSocket::readExactly(int fd, size_t count, platform::Deadline deadline,
                                             const platform::CancelToken& cancel)
{
    platform::PollWait wait(cancel);
    Bytes buffer(count);
    size_t filled = 0;
    while (filled < count) {
        if (!ready(wait, fd, POLLIN, deadline))
            return std::nullopt;
        const ssize_t got = ::recv(fd, buffer.data() + filled, count - filled, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    return buffer;
}

bool UnixSocket::writeAll(int fd, ByteView bytes, platform::Deadline deadline)
{
    platform::PollWait wait{platform::CancelToken()};
    while (!bytes.empty()) {
        if (!ready(wait, fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(sent));
    }
    return true;
}

} // namespace ostrel::git
