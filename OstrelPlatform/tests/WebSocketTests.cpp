// The websocket client against a hostile server of our own: raw frames after a proper upgrade,
// so lengths and fragments no real server library would send can be tried.

#include "OstrelPlatform/WebSocket.h"

#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace ostrel::platform;
using namespace ostrel::testsupport;
using namespace std::chrono_literals;

namespace {

// A server frame (never masked) with the length in the smallest form, or in `wideLength`'s
// eight bytes when given, whatever the payload really holds.
std::string frame(uint8_t first, const std::string& payload, std::optional<uint64_t> wideLength = std::nullopt)
{
    std::string out(1, static_cast<char>(first));
    if (wideLength || payload.size() > 0xFFFF) {
        out += static_cast<char>(127);
        const uint64_t length = wideLength.value_or(payload.size());
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(length >> shift);
    } else if (payload.size() >= 126) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(payload.size());
    }
    return out + payload;
}

// Answers the upgrade, sends `frames` and waits for the client to go.
TcpServer::Handler sending(std::string frames)
{
    return [frames](int fd) {
        const std::string request = Socket::readUntil(fd, "\r\n\r\n");
        const auto at = request.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos)
            return;
        const auto start = at + 19;
        const std::string key = request.substr(start, request.find("\r\n", start) - start);
        Socket::sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + WebSocket::acceptFor(key) + "\r\n\r\n" + frames);
        Socket::readAll(fd, 10s);
    };
}

} // namespace

// Fragments count towards the message's bound together, and a length no message can have ends
// the connection as too big, even when adding it to what came before wraps around.
TEST(WebSocketClient, FragmentsAndLengthsPastTheBoundCloseWithTooBig)
{
    constexpr uint8_t Text = 0x01, Continuation = 0x00, Fin = 0x80, Ping = 0x09;
    const std::string third(400'000, 'x');
    struct Case {
        const char* name;
        std::string frames;
        std::optional<std::string> message;
        uint16_t closeCode;
    };
    const Case cases[] = {
        {"three fragments past the bound", frame(Text, third) + frame(Continuation, third) + frame(Continuation | Fin, third),
         std::nullopt, WebSocket::tooBig},
        {"a length that wraps with the first fragment",
         frame(Text, "a") + frame(Continuation | Fin, "bcdefgh", UINT64_MAX), std::nullopt, WebSocket::tooBig},
        {"a length with the top bit set", frame(Text | Fin, "abc", uint64_t{1} << 63), std::nullopt, WebSocket::tooBig},
        {"pings between fragments", frame(Text, "he") + frame(Ping | Fin, "p") + frame(Continuation | Fin, "llo"), "hello",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpServer server(sending(c.frames));
        WebSocket socket("ws://127.0.0.1:" + std::to_string(server.port()) + "/socket");
        EXPECT_EQ(socket.receive(), c.message);
        EXPECT_EQ(socket.closeCode(), c.closeCode);
    }
}
