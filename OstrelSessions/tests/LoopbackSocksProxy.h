#pragma once
// A dynamic forward with a plain loopback connector in place of the SSH channel: it listens
// on 127.0.0.1, reads each client's SOCKS request with SocksServer on the shared TaskPool,
// connects straight to the named host and port, replies, and relays bytes both ways. Lets a
// real SOCKS client (curl) drive the server end to end.

#include "OstrelSessions/Net/SocksServer.h"

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::sessions::test {

class LoopbackSocksProxy {
public:
    LoopbackSocksProxy();
    ~LoopbackSocksProxy();
    LoopbackSocksProxy(const LoopbackSocksProxy&) = delete;
    LoopbackSocksProxy& operator=(const LoopbackSocksProxy&) = delete;

    int port() const { return m_port; }
    std::vector<SocksRequest> requests() const;
    std::vector<std::string> failures() const;   // readRequest errors, in order

private:
    void acceptLoop();
    void serve(int client);

    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;   // guards everything below
    bool m_stopping = false;
    std::vector<int> m_open;
    std::vector<std::future<void>> m_tasks;
    std::vector<SocksRequest> m_requests;
    std::vector<std::string> m_failures;
};

} // namespace ostrel::sessions::test
