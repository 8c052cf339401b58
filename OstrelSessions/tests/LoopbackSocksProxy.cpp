#include "LoopbackSocksProxy.h"

#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions::test {

LoopbackSocksProxy::LoopbackSocksProxy()
{
    const ListeningSocket socket = Net::listen("127.0.0.1", 0);
    m_listener = socket.fd;
    m_port = socket.port;
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackSocksProxy::~LoopbackSocksProxy()
{
    std::vector<std::future<void>> tasks;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
        tasks = std::move(m_tasks);
    }
    const char byte = 0;
    // An empty pipe always takes one byte.
    [[maybe_unused]] const ssize_t woken = ::write(m_wake[1], &byte, 1);
    m_acceptor.join();
    for (auto& task : tasks)
        task.wait();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::vector<SocksRequest> LoopbackSocksProxy::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::string> LoopbackSocksProxy::failures() const
{
    std::lock_guard lock(m_mutex);
    return m_failures;
}

void LoopbackSocksProxy::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(client);
            return;
        }
        m_open.push_back(client);
        m_tasks.push_back(platform::TaskPool::shared().run([this, client] { serve(client); }));
    }
}

namespace {

// Copies bytes both ways until either side closes.
void relay(int a, int b)
{
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            const int from = fds[i].fd, to = i == 0 ? b : a;
            const ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
            if (count <= 0)
                return;
            try {
                Net::writeAll(to, ByteView(reinterpret_cast<uint8_t*>(buffer), size_t(count)),
                              std::chrono::steady_clock::now() + std::chrono::seconds(10));
            } catch (const NetError&) {
                return;
            }
        }
    }
}

} // namespace

void LoopbackSocksProxy::serve(int client)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    try {
        const SocksRequest request = SocksServer::readRequest(client, deadline);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        int target = -1;
        try {
            target = Net::connect(request.host, static_cast<int>(request.port), deadline);
        } catch (const NetError&) {
        }
        Net::writeAll(client, SocksServer::reply(request.version, target >= 0), deadline);
        if (target >= 0) {
            relay(client, target);
            ::close(target);
        }
    } catch (const NetError& error) {
        std::lock_guard lock(m_mutex);
        m_failures.push_back(error.message());
    }
    std::lock_guard lock(m_mutex);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), client), m_open.end());
    ::close(client);
}

} // namespace ostrel::sessions::test
