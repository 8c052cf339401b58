#include "OstrelAppCore/Control/ControlBridge.h"

#include <sys/stat.h>

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/PollWait.h"
#include "OstrelPlatform/ProcessFacts.h"
#include "OstrelPlatform/Text.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <variant>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

namespace ControlBridge {

namespace {

using git::UnixSocket::SocketError;

constexpr double ServerTimeout = 10;
constexpr double ConnectTimeout = 3;
constexpr std::string_view Unreadable = "Ostrel couldn't read the request.";
constexpr std::string_view NotAnObject = "The arguments must be an object.";
constexpr std::string_view UnknownEnvelope = "Ostrel doesn't know that request.";
constexpr std::string_view NoAnswer = "Ostrel gave no answer.";

bool writeLine(int fd, const std::string& line)
{
    return git::UnixSocket::writeAll(fd, ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

using platform::CancelWake;

// A helper sends its request as soon as it has connected.
constexpr auto FirstByteLimit = std::chrono::seconds(1);

// What a connection still sending its request has given so far.
enum class Given : uint8_t { Nothing, Part, Line };

Given given(int fd)
{
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0 || bytes <= 0)
        return Given::Nothing;
    char peek[65536];
    const ssize_t got = ::recv(fd, peek, std::min(sizeof peek, size_t(bytes)), MSG_PEEK | MSG_DONTWAIT);
    return got > 0 && std::memchr(peek, '\n', size_t(got)) ? Given::Line : Given::Part;
}

// The connections being served, oldest first. While every place is taken, a newcomer takes the
// place of the oldest caller that has sent nothing yet, else of the oldest still sending part of
// its line: never of one whose line has come, so a caller that sends at once is always read.
struct Slots {
    struct Open {
        int fd;
        pid_t pid;
        std::shared_ptr<platform::CancelSource> evict;   // ends its wait for the request
        bool sending = true;    // its request line has not been read yet
        bool evicted = false;   // its place was taken; its thread is ending
    };
    std::mutex mutex;           // guards open; a connection's descriptor is closed under it
    std::list<Open> open;

    // Under the lock: the connection's eviction, or the sentence it is refused with.
    std::variant<std::shared_ptr<platform::CancelSource>, std::string_view> admit(int fd, pid_t pid)
    {
        size_t live = 0, mine = 0;
        for (const auto& each : open) {
            live += each.evicted ? 0 : 1;
            mine += !each.evicted && each.pid == pid ? 1 : 0;
        }
        if (mine >= size_t(MaxPerPeer))
            return busyPeer;
        if (live >= size_t(MaxConnections)) {
            // Those whose place was taken still leave: their threads are bounded too.
            Open* taken = open.size() < 2 * size_t(MaxConnections) ? slowest() : nullptr;
            if (!taken)
                return busy;
            taken->evicted = true;
            taken->evict->cancel();
        }
        auto evict = std::make_shared<platform::CancelSource>();
        open.push_back({fd, pid, evict});
        return evict;
    }

    Open* slowest()
    {
        Open* part = nullptr;
        for (auto& each : open) {
            if (each.evicted || !each.sending)
                continue;
            const Given so = given(each.fd);
            if (so == Given::Nothing)
                return &each;
            if (so == Given::Part && !part)
                part = &each;
        }
        return part;
    }

    void sent(int fd)
    {
        std::lock_guard lock(mutex);
        for (auto& each : open)
            if (each.fd == fd)
                each.sending = false;
    }

    void leave(int fd)
    {
        std::lock_guard lock(mutex);
        open.remove_if([fd](const Open& each) { return each.fd == fd; });
        ::close(fd);
    }
};

pid_t peerPid(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;
    return credentials.pid;
}

std::mutex helperLock;                      // guards helperSet
std::optional<std::string> helperSet;

std::optional<std::string> helperExecutable()
{
    {
        std::lock_guard lock(helperLock);
        if (helperSet)
            return helperSet;
    }
    return platform::ProcessFacts::ownExecutable();
}

// The program behind a connection: the executable that connected, or, when that is this
// program run as a helper by something else, the executable that started the helper.
std::optional<std::string> programOf(const git::UnixSocket::Peer& peer)
{
    auto program = peer.executable();
    if (program && peer.pid() != ::getpid() && program == helperExecutable())
        if (auto parent = peer.parentExecutable())
            return parent;
    return program;
}

// Waits for `done` while watching the client: a hang-up (or the server stopping) cancels the
// handler. Bytes the client sends after its request are read and dropped.
void watchWhileHandling(int fd, int done, platform::CancelSource& cancel, const platform::CancelToken& stopping)
{
    CancelWake stopWake(stopping);
    bool watching = true;
    bool stopSeen = false;
    for (;;) {
        pollfd fds[3] = {{done, POLLIN, 0}, {watching ? fd : -1, POLLIN | POLLRDHUP, 0}, {stopSeen ? -1 : stopWake.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[0].revents)
            return;
        if (fds[2].revents) {
            cancel.cancel();
            stopSeen = true;
        }
        if (fds[1].revents) {
            char scratch[4096];
            const bool hungUp = fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR);
            const ssize_t got = hungUp ? 0 : ::read(fd, scratch, sizeof scratch);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                cancel.cancel();
                watching = false;
            }
        }
    }
}

} // namespace

struct ServerAccess {
    static void acceptLoop(std::weak_ptr<Server> weak, int listener, CallerHandler envelope, CallerHandler handle);
    static void serveConnection(std::weak_ptr<Server> weak, int fd, Slots& slots, const platform::CancelToken& evicted,
                                const CallerHandler& envelope, const CallerHandler& handle, platform::CancelToken stopping);
    static platform::CancelToken stopping(Server& server) { return server.m_stopping.token(); }
};

std::string defaultPath()
{
    const char* set = std::getenv(std::string(pathVariable).c_str());
    if (set && *set)
        return set;
    return git::UnixSocket::defaultFolder() + "/control.sock";
}

std::optional<Reply> Reply::parse(std::string_view line)
{
    const auto value = ai::JSON::parse(line);
    if (!value || !value->isObject())
        return std::nullopt;
    const ai::JSON* ok = value->objectValue()->find("ok");
    Reply reply;
    reply.ok = ok && ok->kind() == ai::JSON::Kind::Bool && ok->isTrue();
    reply.text = (*value)["text"].str().value_or("");
    return reply;
}

std::string Reply::line() const
{
    return ai::JSON{{"ok", ok}, {"text", text}}.text() + "\n";
}

void setHelperExecutable(std::optional<std::string> path)
{
    std::lock_guard lock(helperLock);
    helperSet = std::move(path);
}

std::optional<std::string> readLine(int fd, size_t limit)
{
    return git::UnixSocket::readLine(fd, limit, platform::Deadline::max(), {});
}

Server::Server(std::string path, int listener) : m_path(std::move(path)), m_listener(listener)
{
    struct stat made {};
    if (::lstat(m_path.c_str(), &made) == 0) {
        m_device = made.st_dev;
        m_inode = made.st_ino;
    }
}

Server::~Server()
{
    stop();
}

bool Server::isStopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

void Server::stop()
{
    int listener;
    {
        std::lock_guard lock(m_mutex);
        listener = m_listener;
        m_listener = -1;
        m_stopped = true;
    }
    if (listener < 0)
        return;
    m_stopping.cancel();
    // The accept loop blocks in accept(): a connection of our own wakes it to see the stop.
    if (const auto wake = git::UnixSocket::connect(m_path, 1.0))
        ::close(*wake);
    ::shutdown(listener, SHUT_RDWR);
    // A copy that was stuck and comes back to stop must not take away the socket of the copy
    // that has answered there since.
    struct stat now {};
    if (::lstat(m_path.c_str(), &now) == 0 && now.st_dev == m_device && now.st_ino == m_inode)
        ::unlink(m_path.c_str());
    // The accept loop closes the listener when it leaves: closed here, its number could go to
    // the next server's socket before the loop's accept() runs, and the loop would take that
    // server's first connection.
}

void ServerAccess::acceptLoop(std::weak_ptr<Server> weak, int listener, CallerHandler envelope, CallerHandler handle)
{
    ::pthread_setname_np(::pthread_self(), "ostrel-control");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{listener};
    const auto slots = std::make_shared<Slots>();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        const auto server = weak.lock();
        if (!server || server->isStopped()) {
            ::close(fd);
            return;
        }
        if (!git::UnixSocket::peerIsMe(fd) || !git::UnixSocket::noSigPipe(fd)) {
            ::close(fd);
            continue;
        }
        std::variant<std::shared_ptr<platform::CancelSource>, std::string_view> admitted;
        {
            std::lock_guard lock(slots->mutex);
            admitted = slots->admit(fd, peerPid(fd));
        }
        if (const auto* refused = std::get_if<std::string_view>(&admitted)) {
            const auto line = Reply::fail(std::string(*refused)).line();
            git::UnixSocket::writeAll(fd, asBytes(line), platform::Clock::now() + std::chrono::milliseconds(100));
            ::close(fd);
            continue;
        }
        try {
            std::thread([weak, fd, slots, envelope, handle, stopping = stopping(*server),
                         evict = std::get<0>(admitted)] {
                serveConnection(weak, fd, *slots, evict->token(), envelope, handle, stopping);
            }).detach();
        } catch (const std::system_error&) {
            slots->leave(fd);
        }
    }
}

void ServerAccess::serveConnection(std::weak_ptr<Server> weak, int fd, Slots& slots, const platform::CancelToken& evicted,
                                   const CallerHandler& envelope, const CallerHandler& handle, platform::CancelToken stopping)
{
    struct Leave {
        Slots& slots;
        int fd;
        ~Leave() { slots.leave(fd); }
    } leave{slots, fd};
    const git::UnixSocket::Peer peer(fd);
    git::UnixSocket::setTimeouts(fd, ServerTimeout);
    // The wait for the request ends when the server stops or a newcomer takes this place.
    platform::CancelSource reading;
    const std::stop_callback onStop(stopping.stopToken(), [&reading] { reading.cancel(); });
    const std::stop_callback onEvict(evicted.stopToken(), [&reading] { reading.cancel(); });
    std::optional<ai::JSON> request;
    try {
        // A caller that sends nothing is let go before it can hold a place for long.
        const auto first = platform::waitReady(fd, POLLIN, platform::Clock::now() + FirstByteLimit, reading.token());
        reading.token().throwIfCancelled();
        if (first != platform::WaitEnd::Ready)
            return;
        const auto deadline = platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(
                                                           std::chrono::duration<double>(ServerTimeout));
        if (const auto line = git::UnixSocket::readLine(fd, requestLimit, deadline, reading.token()))
            request = ai::JSON::parse(*line);
    } catch (const CancelledError&) {
        writeLine(fd, Reply::fail(std::string(stopping.isCancelled() ? notRunning : busy)).line());
        return;
    }
    if (stopping.isCancelled()) {
        writeLine(fd, Reply::fail(std::string(notRunning)).line());
        return;
    }
    slots.sent(fd);
    const auto envelopeName = request ? (*request)["envelope"].str() : std::nullopt;
    const auto toolName = request ? (*request)["tool"].str() : std::nullopt;
    if (!request || !request->isObject() || (!envelopeName && !toolName)) {
        writeLine(fd, Reply::fail(std::string(Unreadable)).line());
        return;
    }
    // Arguments that are there but not an object are refused, never read as none.
    const ai::JSONView sent = (*request)["args"];
    if (sent.isPresent() && !sent.isNull() && !sent.isObject()) {
        writeLine(fd, Reply::fail(std::string(NotAnObject)).line());
        return;
    }
    const ai::JSONObject* given = sent.objectValue();
    const ai::JSONObject args = given ? *given : ai::JSONObject();

    platform::CancelSource cancel;
    const Caller caller{cancel.token(), programOf(peer)};
    Reply reply = Reply::fail(std::string(NoAnswer));
    const int done = ::eventfd(0, EFD_CLOEXEC);
    std::thread worker([&] {
        try {
            if (envelopeName)
                reply = envelope ? envelope(*envelopeName, args, caller) : Reply::fail(std::string(UnknownEnvelope));
            else
                reply = handle(*toolName, args, caller);
        } catch (const std::exception& error) {
            reply = Reply::fail(error.what());
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done, &one, sizeof one);
    });
    watchWhileHandling(fd, done, cancel, stopping);
    worker.join();
    ::close(done);
    // The request is over: whatever still waits on its behalf (a connect's host-key or server
    // question in the question queue, left when the connect ended first) goes with it, as at a
    // hang-up, and an answer given to it later trusts or sends nothing.
    cancel.cancel();

    const auto server = weak.lock();
    if (!server || server->isStopped())
        reply = Reply::fail(std::string(notRunning));
    writeLine(fd, reply.line());         // to a client that hung up this fails quietly
}

std::shared_ptr<Server> serve(std::optional<std::string> path, std::optional<std::string> inUse, Handler envelope,
                              Handler handle)
{
    const auto told = [](Handler handler) -> CallerHandler {
        if (!handler)
            return nullptr;
        return [handler = std::move(handler)](const std::string& name, const ai::JSONObject& args, const Caller& caller) {
            return handler(name, args, caller.cancel);
        };
    };
    return serveCallers(std::move(path), std::move(inUse), told(std::move(envelope)), told(std::move(handle)));
}

std::shared_ptr<Server> serveCallers(std::optional<std::string> path, std::optional<std::string> inUse,
                                     CallerHandler envelope, CallerHandler handle)
{
    const std::string where = path.value_or(defaultPath());
    const std::string busy = inUse.value_or("Another Ostrel is already answering AI tools on " + where + ".");
    const int listener = git::UnixSocket::listen(where, busy);
    auto server = std::make_shared<Server>(where, listener);
    std::thread(ServerAccess::acceptLoop, std::weak_ptr<Server>(server), listener, std::move(envelope), std::move(handle))
        .detach();
    return server;
}

std::optional<Reply> send(const ai::JSON& request, double timeoutSeconds, const std::optional<std::string>& path,
                          const platform::CancelToken& cancel)
{
    cancel.throwIfCancelled();
    const auto fd = git::UnixSocket::connect(path.value_or(defaultPath()), ConnectTimeout);
    if (!fd)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{*fd};
    if (!git::UnixSocket::peerIsMe(*fd) || !writeLine(*fd, request.text() + "\n"))
        return std::nullopt;
    git::UnixSocket::setTimeouts(*fd, timeoutSeconds);
    const auto deadline = platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(
                                                       std::chrono::duration<double>(timeoutSeconds));
    const auto read = git::UnixSocket::readBoundedLine(*fd, replyLimit, deadline, cancel);
    using Outcome = git::UnixSocket::LineRead::Outcome;
    if (read.outcome == Outcome::TooLong)
        return Reply::fail(std::string(replyTooLarge));
    if (read.outcome != Outcome::Line)
        return std::nullopt;
    return Reply::parse(read.line);
}

std::optional<Reply> ask(std::string_view tool, const ai::JSONObject& args, double timeoutSeconds,
                         const std::optional<std::string>& path, const platform::CancelToken& cancel)
{
    return send(ai::JSON{{"tool", tool}, {"args", args}}, timeoutSeconds, path, cancel);
}

std::optional<Reply> askEnvelope(std::string_view name, const ai::JSONObject& args, double timeoutSeconds,
                                 const std::optional<std::string>& path, const platform::CancelToken& cancel)
{
    return send(ai::JSON{{"envelope", name}, {"args", args}}, timeoutSeconds, path, cancel);
}

} // namespace ControlBridge

} // namespace ostrel::core
