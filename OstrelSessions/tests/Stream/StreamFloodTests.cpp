// Raw TCP and serial sessions against a peer that floods and one that never reads: a paused
// reader takes nothing more (the flood waits in the transport, nothing lost), and what waits
// for the writer holds reading past its bound until the peer reads again.

#include "OstrelSessions/Serial/SerialSession.h"
#include "OstrelSessions/Stream/RawTcpSession.h"
#include "OstrelSessions/WriteBacklog.h"

#include "SessionProbe.h"

#include "testsupport/PtyPair.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;
using namespace ostrel::sessions;
using ostrel::sessions::test::SessionProbe;
using ostrel::testsupport::PtyPair;
using ostrel::testsupport::TcpServer;
namespace Socket = ostrel::testsupport::Socket;

namespace {

// The far end of a session: a loopback peer for raw TCP, the master of a pty pair for serial.
class Peer {
public:
    virtual ~Peer() = default;
    virtual std::shared_ptr<StreamSessionBase> session() = 0;
    virtual bool send(const std::string& bytes) = 0;
    virtual std::string read(size_t count) = 0;
};

class TcpPeer : public Peer {
public:
    TcpPeer()
        : m_server([this](int fd) {
              // Small buffers: what the session writes backs up soon.
              const int small = 64 * 1024;
              ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
              m_fd.set_value(fd);
              m_done.get_future().wait();
          })
    {
    }
    ~TcpPeer() override
    {
        m_done.set_value();
        m_server.stop();
    }
    std::shared_ptr<StreamSessionBase> session() override
    {
        auto made = std::make_shared<RawTcpSession>(RawTcpOptions{"127.0.0.1", m_server.port(), Seconds(15)});
        made->connect();
        auto connected = m_fd.get_future();
        if (connected.wait_for(10s) == std::future_status::ready)
            m_peer = connected.get();
        return made;
    }
    bool send(const std::string& bytes) override { return Socket::sendAll(m_peer, bytes); }
    std::string read(size_t count) override
    {
        std::string all;
        while (all.size() < count) {
            const std::string part = Socket::readExact(m_peer, count - all.size(), 30s);
            if (part.empty())
                break;
            all += part;
        }
        return all;
    }

private:
    std::promise<int> m_fd;
    std::promise<void> m_done;
    int m_peer = -1;
    TcpServer m_server;
};

class SerialPeer : public Peer {
public:
    std::shared_ptr<StreamSessionBase> session() override
    {
        auto made = std::make_shared<SerialSession>(SerialOptions{m_pty.slavePath()});
        made->connect();
        m_pty.closeSlave();
        return made;
    }
    bool send(const std::string& bytes) override { return m_pty.write(bytes); }
    std::string read(size_t count) override { return m_pty.read(count, 30s); }

private:
    PtyPair m_pty;
};

std::unique_ptr<Peer> peerFor(const std::string& transport)
{
    if (transport == "raw TCP")
        return std::make_unique<TcpPeer>();
    return std::make_unique<SerialPeer>();
}

std::string numberedLines(size_t bytes)
{
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i)
        out += "line-" + std::to_string(i) + "\n";
    return out;
}

} // namespace

TEST(StreamFlood, APausedReaderTakesNothingOfAFloodAndLosesNothingOfIt)
{
    for (const std::string transport : {"raw TCP", "serial"}) {
        SCOPED_TRACE(transport);
        const auto peer = peerFor(transport);
        auto session = peer->session();
        SessionProbe probe;
        probe.attach(*session);
        session->pauseReading();   // what a tab does while its waiting text is at its bound
        const std::string flood = numberedLines(8 << 20) + "END\n";
        auto sent = std::async(std::launch::async, [&] { return peer->send(flood); });
        EXPECT_FALSE(probe.waitForOutput("line-0\n", 300ms)) << "read while paused";
        EXPECT_TRUE(probe.output().empty());
        session->resumeReading();
        ASSERT_TRUE(probe.waitForOutput("END\n", 60s)) << probe.output().size();
        EXPECT_TRUE(sent.get());
        EXPECT_EQ(probe.output(), flood);
        session->close();
    }
}

TEST(StreamFlood, APeerThatNeverReadsHoldsTheSessionsReadingAtTheBound)
{
    for (const std::string transport : {"raw TCP", "serial"}) {
        SCOPED_TRACE(transport);
        const auto peer = peerFor(transport);
        auto session = peer->session();
        SessionProbe probe;
        probe.attach(*session);
        // Past what the kernel's buffers take on either side, so the rest waits for the writer.
        const std::string typed = numberedLines(12 << 20);
        session->write(typed);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!session->isReadingHeldForBacklog() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(session->isReadingHeldForBacklog()) << session->writeBacklog();
        EXPECT_GT(session->writeBacklog(), WriteBacklog::Max);
        ASSERT_TRUE(peer->send("hello\n"));
        EXPECT_FALSE(probe.waitForOutput("hello\n", 300ms)) << "read while the writer waited past its bound";

        EXPECT_EQ(peer->read(typed.size()), typed);
        ASSERT_TRUE(probe.waitForOutput("hello\n", 30s));
        EXPECT_FALSE(session->isReadingHeldForBacklog());
        session->close();
    }
}
