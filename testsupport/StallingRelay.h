#pragma once
// A TCP relay on 127.0.0.1 between a client and a real server, for a server that is slow rather
// than gone: stall() stops reading what the client sends (the server's side still flows), and
// resume() goes on. Its socket buffers towards the client are small, so a stalled relay fills
// the path after about a hundred kilobytes. One connection at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace ostrel::testsupport {

class StallingRelay {
public:
    explicit StallingRelay(uint16_t targetPort);
    ~StallingRelay();
    StallingRelay(const StallingRelay&) = delete;
    StallingRelay& operator=(const StallingRelay&) = delete;

    uint16_t port() const { return m_port; }
    void stall();
    void resume();
    // Bytes of the client passed on to the server so far.
    int64_t forwarded() const { return m_forwarded; }
    // Bytes of the server passed on to the client so far.
    int64_t returned() const { return m_returned; }

private:
    void run();
    void relay(int client);
    void wake();

    uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake = -1;
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_forwarded{0};
    std::atomic<int64_t> m_returned{0};
    std::thread m_thread;
};

} // namespace ostrel::testsupport
