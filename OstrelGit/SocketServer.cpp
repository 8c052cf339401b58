#include "OstrelGit/SocketServer.h"

#include "OstrelGit/UnixSocket.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ostrel::git {

struct SocketServer::State {
    Options options;
    Serve serve;
    platform::CancelSource stopping;
    std::mutex lock;                // guards everything below
    std::condition_variable ended;  // a connection let go of its socket
    int listener = -1;
    bool stopped = false;
    std::set<int> open;             // connections being served
    std::thread acceptThread;
};

namespace {

// The server whose connection this thread serves, so stop() called from it does not wait for
// itself.
thread_local const SocketServer::State* servedHere = nullptr;

void serveConnection(const std::shared_ptr<SocketServer::State>& state, int fd)
{
    pthread_setname_np(pthread_self(), state->options.threadName.c_str());
    servedHere = state.get();
    try {
        state->serve(fd, state->stopping.token());
    } catch (...) {
        // This connection ends; the others and the server go on.
    }
    servedHere = nullptr;
    std::lock_guard guard(state->lock);
    state->open.erase(fd);
    ::close(fd);
    state->ended.notify_all();
}

void acceptLoop(const std::shared_ptr<SocketServer::State>& state, int listener)
{
    pthread_setname_np(pthread_self(), state->options.threadName.c_str());
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!UnixSocket::peerIsMe(fd)) {
            ::close(fd);
            continue;
        }
        std::unique_lock guard(state->lock);
        if (state->stopped) {
            ::close(fd);
            return;
        }
        if (state->open.size() >= state->options.maxClients) {
            ::close(fd);   // refused at once: the caller sees the end of input, not a wait
            continue;
        }
        state->open.insert(fd);
        try {
            std::thread(serveConnection, state, fd).detach();
        } catch (const std::system_error&) {
            state->open.erase(fd);
            ::close(fd);
        }
    }
}

} // namespace

SocketServer::SocketServer(Options options, Serve serve) : m_state(std::make_shared<State>())
{
    m_state->options = std::move(options);
    m_state->serve = std::move(serve);
    m_state->listener = UnixSocket::listen(m_state->options.path, m_state->options.inUse);
    m_state->acceptThread = std::thread([state = m_state, listener = m_state->listener] { acceptLoop(state, listener); });
}

SocketServer::~SocketServer()
{
    stop();
}

const std::string& SocketServer::path() const
{
    return m_state->options.path;
}

void SocketServer::stop()
{
    int listener;
    std::thread loop;
    {
        std::lock_guard guard(m_state->lock);
        if (m_state->stopped)
            return;
        m_state->stopped = true;
        listener = m_state->listener;
        m_state->listener = -1;
        loop = std::move(m_state->acceptThread);
    }
    m_state->stopping.cancel();
    // shutdown wakes a blocked accept on Linux (close alone does not); the loop ends before the
    // descriptor is released, so it never accepts on a reused number.
    ::shutdown(listener, SHUT_RDWR);
    if (loop.joinable()) {
        if (loop.get_id() == std::this_thread::get_id())
            loop.detach();
        else
            loop.join();
    }
    ::close(listener);
    ::unlink(m_state->options.path.c_str());
    if (m_state->options.onStop == OnStop::LeaveConnections)
        return;
    std::unique_lock guard(m_state->lock);
    const size_t mine = servedHere == m_state.get() ? 1 : 0;
    m_state->ended.wait(guard, [&] { return m_state->open.size() <= mine; });
}

} // namespace ostrel::git
