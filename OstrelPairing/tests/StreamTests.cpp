#include "OstrelPairing/PipeStream.h"
#include "OstrelPairing/TcpClient.h"
#include "OstrelPairing/TcpListener.h"
#include "OstrelPairing/TransferError.h"

#include "testsupport/Blocked.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel::pairing {
namespace {

using namespace std::chrono_literals;

// The error a call throws: a TransferError case, "cancelled" for CancelledError, "none" when
// it returned.
template <class F> std::string failureOf(F call)
{
    try {
        call();
        return "none";
    } catch (const TransferException& e) {
        return "transfer " + std::to_string(static_cast<int>(e.error()));
    } catch (const CancelledError&) {
        return "cancelled";
    }
}

std::string caseOf(TransferError error)
{
    return "transfer " + std::to_string(static_cast<int>(error));
}

const std::string lost = caseOf(TransferError::connectionLost);

// Both ends of a loopback connection made by the module's own listener and client.
struct LoopbackPair {
    std::shared_ptr<TcpListener> listener;
    std::shared_ptr<SocketStream> client;
    std::shared_ptr<SocketStream> server;
    IPAddr peer = *IPAddr::parse("0.0.0.0");
    IPAddr local = *IPAddr::parse("0.0.0.0");
    IPAddr reached = *IPAddr::parse("0.0.0.0");

    explicit LoopbackPair(bool loopbackOnly = true)
    {
        listener = TcpListener::bind(0, loopbackOnly);
        std::promise<std::tuple<std::shared_ptr<SocketStream>, IPAddr, IPAddr>> accepted;
        auto future = accepted.get_future();
        bool first = true;
        listener->run([&accepted, first](std::shared_ptr<SocketStream> stream, IPAddr p, IPAddr l) mutable {
            if (first)
                accepted.set_value({std::move(stream), p, l});
            first = false;
        });
        auto connected = TcpClient::connect("127.0.0.1", listener->port(), true, 5);
        client = connected.stream;
        reached = connected.address;
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        std::tie(server, peer, local) = future.get();
        listener->stop();
    }
};

TEST(PipeStream, KeepsBufferedBytesAfterCloseAndRefusesWrites)
{
    auto [a, b] = PipeStream::makePair();
    a->write(Bytes{1, 2, 3});
    a->close();
    EXPECT_EQ(b->read(2), (Bytes{1, 2}));
    EXPECT_EQ(failureOf([&] { b->read(2); }), lost);   // one byte left, two asked
    EXPECT_EQ(b->read(0), Bytes{});
    EXPECT_EQ(failureOf([&] { b->write(Bytes{4}); }), lost);
    EXPECT_EQ(failureOf([&] { a->write(Bytes{4}); }), lost);
}

TEST(PipeStream, WakesAWaitingReaderOnDataCloseAndCancel)
{
    auto [a, b] = PipeStream::makePair();
    auto reader = testsupport::startBlocked([&b = b] { return b->read(4); });
    a->write(Bytes{1, 2});
    a->write(Bytes{3, 4, 5});
    EXPECT_EQ(reader.get(), (Bytes{1, 2, 3, 4}));

    auto closing = testsupport::startBlocked([&b = b] { return failureOf([&] { b->read(2); }); });
    b->close();
    EXPECT_EQ(closing.get(), lost);

    auto [c, d] = PipeStream::makePair();
    platform::CancelSource cancel;
    auto cancelled = testsupport::startBlocked([&d = d, &cancel] { return failureOf([&] { d->read(1, cancel.token()); }); });
    cancel.cancel();
    EXPECT_EQ(cancelled.get(), "cancelled");
}

TEST(SocketStream, CarriesBytesBothWaysAndLosesAShortMessage)
{
    LoopbackPair pair;
    pair.client->write(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(pair.server->read(5), (Bytes{1, 2, 3, 4, 5}));
    const Bytes large(1 << 20, 0x5A);
    auto writer = std::async(std::launch::async, [&] { pair.server->write(large); });
    EXPECT_EQ(pair.client->read(large.size()), large);
    writer.get();

    // The peer sends three of the five bytes asked for and ends: nothing partial comes back.
    pair.server->write(Bytes{7, 8, 9});
    pair.server->close();
    EXPECT_EQ(failureOf([&] { pair.client->read(5); }), lost);
}

TEST(SocketStream, CloseAndCancelEndABlockedRead)
{
    LoopbackPair pair;
    auto reading = testsupport::startBlocked([&] { return failureOf([&] { pair.client->read(4); }); });
    pair.client->close();
    EXPECT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), lost);
    pair.client->close();   // a second close does nothing
    EXPECT_EQ(pair.client->read(0), Bytes{});

    LoopbackPair quiet;
    platform::CancelSource cancel;
    auto cancelled = testsupport::startBlocked([&] { return failureOf([&] { quiet.server->read(4, cancel.token()); }); });
    cancel.cancel();
    EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), "cancelled");

    // Closed and cancelled: the closed stream wins.
    quiet.server->close();
    EXPECT_EQ(failureOf([&] { quiet.server->read(1, cancel.token()); }), lost);
    EXPECT_EQ(failureOf([&] { quiet.server->write(Bytes{1}, cancel.token()); }), lost);
}

TEST(TcpListener, TakesAPortTheSystemPicksWhenTheUsualOneIsTaken)
{
    const auto first = TcpListener::bind(0, false);
    const auto second = TcpListener::bind(first->port(), false);
    EXPECT_NE(second->port(), first->port());
    EXPECT_NE(second->port(), 0);
    std::promise<void> accepted;
    second->run([&](std::shared_ptr<SocketStream>, IPAddr, IPAddr) { accepted.set_value(); });
    TcpClient::connect("127.0.0.1", second->port(), true, 5);
    EXPECT_EQ(accepted.get_future().wait_for(5s), std::future_status::ready);
    second->stop();
    first->stop();
}

TEST(TcpListener, DualStackSeesIPv4PeersMappedAndLoopbackOnlyStaysIPv4)
{
    LoopbackPair dual(false);
    EXPECT_EQ(dual.peer.bytes().size(), 16u);
    EXPECT_EQ(dual.peer.text(), "127.0.0.1");
    EXPECT_EQ(dual.reached, *IPAddr::parse("127.0.0.1"));

    LoopbackPair loopback(true);
    EXPECT_EQ(loopback.peer, *IPAddr::parse("127.0.0.1"));
    EXPECT_EQ(loopback.local, *IPAddr::parse("127.0.0.1"));
    const auto ipv4Only = TcpListener::bind(0, true);
    EXPECT_EQ(failureOf([&] { TcpClient::connect("::1", ipv4Only->port(), true, 2); }),
              caseOf(TransferError::unreachable));
    ipv4Only->stop();
}

TEST(TcpListener, StoppedListenerRefusesNewConnections)
{
    auto listener = TcpListener::bind(0, true);
    const int port = listener->port();
    listener->run([](std::shared_ptr<SocketStream>, IPAddr, IPAddr) {});
    const std::weak_ptr<TcpListener> held = listener;
    listener->stop();
    listener->stop();
    EXPECT_EQ(failureOf([&] { TcpClient::connect("127.0.0.1", port, true, 2); }), caseOf(TransferError::unreachable));
    // The stop woke the accept thread, which ended and let the listener go.
    listener.reset();
    EXPECT_TRUE(testsupport::waitUntilReleased(held));
}

TEST(TcpClient, RefusesBadTargetsBeforeOpeningASocket)
{
    const std::pair<const char*, TransferError> cases[] = {
        {"", TransferError::notFound},
        {" \t ", TransferError::notFound},
        {"8.8.8.8", TransferError::notPrivateAddress},
        {"2001:db8::1", TransferError::notPrivateAddress},
        {"localhost", TransferError::notPrivateAddress},   // resolves to loopback, not allowed here
        {"127.0.0.1", TransferError::notPrivateAddress},
    };
    for (const auto& [host, error] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(failureOf([&] { TcpClient::connect(host, 9, false, 1); }), caseOf(error));
    }
}

TEST(TcpClient, TrimsBlanksAroundTheHost)
{
    const auto listener = TcpListener::bind(0, true);
    listener->run([](std::shared_ptr<SocketStream>, IPAddr, IPAddr) {});
    const auto connected = TcpClient::connect(" 127.0.0.1\t", listener->port(), true, 5);
    EXPECT_EQ(connected.address, *IPAddr::parse("127.0.0.1"));
    listener->stop();
}

TEST(TcpClient, TriesIPv4CandidatesFirstAndKeepsTheRestInOrder)
{
    auto candidate = [](const char* text) { return TcpClient::Candidate{*IPAddr::parse(text), 0}; };
    const auto ordered = TcpClient::usable({candidate("fd00::1"), candidate("10.0.0.1"), candidate("8.8.8.8"),
                                            candidate("fe80::1"), candidate("::ffff:192.168.1.2"),
                                            candidate("127.0.0.1")},
                                           false);
    std::vector<std::string> texts;
    for (const auto& c : ordered)
        texts.push_back(c.address.bytes().size() == 16 ? "[" + c.address.text() + "]" : c.address.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1", "[192.168.1.2]", "[fd00::1]", "[fe80::1]"}));
}

TEST(TcpClient, EndsUnreachableOrCancelledWhenNothingAnswers)
{
    testsupport::SilentListener silent;
    EXPECT_EQ(failureOf([&] { TcpClient::connect("127.0.0.1", silent.port(), true, 0.3); }),
              caseOf(TransferError::unreachable));

    platform::CancelSource cancel;
    auto connecting = testsupport::startBlocked([&] {
        return failureOf([&] { TcpClient::connect("127.0.0.1", silent.port(), true, 60, cancel.token()); });
    });
    cancel.cancel();
    EXPECT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), "cancelled");

    // Nothing listens on a port a closed socket just gave up.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    EXPECT_EQ(failureOf([&] { TcpClient::connect("127.0.0.1", ntohs(address.sin_port), true, 2); }),
              caseOf(TransferError::unreachable));
}

} // namespace
} // namespace ostrel::pairing
