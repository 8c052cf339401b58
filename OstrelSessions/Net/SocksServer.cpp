#include "OstrelSessions/Net/SocksServer.h"

#include "OstrelPlatform/Text.h"

#include <fmt/format.h>

#include <algorithm>

#include <arpa/inet.h>

namespace ostrel::sessions::SocksServer {

namespace {

constexpr size_t NameLimit = 512;
constexpr uint8_t Terminator[] = {0};

std::string dotted(const Bytes& address)
{
    return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

int64_t bigEndianPort(const Bytes& bytes, size_t at)
{
    return int64_t{bytes[at]} << 8 | bytes[at + 1];
}

// A refusal the client is told of; it may already be gone, so a failing write is ignored.
void tell(int fd, ByteView bytes, Deadline until, const platform::CancelToken& cancel)
{
    try {
        Net::writeAll(fd, bytes, until, cancel);
    } catch (const NetError&) {
    }
}

void refuse5(int fd, uint8_t code, Deadline until, const platform::CancelToken& cancel)
{
    const uint8_t reply[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    tell(fd, reply, until, cancel);
}

std::string nameUpToTerminator(int fd, Deadline until, const platform::CancelToken& cancel)
{
    Bytes name = Net::readUntil(fd, Terminator, NameLimit, until, cancel);
    name.pop_back();
    return platform::Text::repairUtf8(ostrel::toString(name));
}

SocksRequest readSocks4(int fd, Deadline until, const platform::CancelToken& cancel)
{
    const Bytes header = Net::readExact(fd, 7, until, cancel);
    if (header[0] != 0x01)
        throw NetError("only SOCKS connect requests are supported");
    const int64_t port = bigEndianPort(header, 1);
    const Bytes address(header.begin() + 3, header.end());
    Net::readUntil(fd, Terminator, NameLimit, until, cancel);   // the user id, not used
    const bool socks4a = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] != 0;
    const std::string host = socks4a ? nameUpToTerminator(fd, until, cancel) : dotted(address);
    return {4, host, port};
}

SocksRequest readSocks5(int fd, Deadline until, const platform::CancelToken& cancel)
{
    const Bytes count = Net::readExact(fd, 1, until, cancel);
    const Bytes methods = Net::readExact(fd, count[0], until, cancel);
    if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
        const uint8_t noAcceptable[] = {0x05, 0xFF};
        tell(fd, noAcceptable, until, cancel);
        throw NetError("the program insists on signing in to the SOCKS proxy, which is not needed here");
    }
    const uint8_t noSignIn[] = {0x05, 0x00};
    Net::writeAll(fd, noSignIn, until, cancel);

    const Bytes request = Net::readExact(fd, 4, until, cancel);
    if (request[0] != 0x05 || request[1] != 0x01) {
        refuse5(fd, 0x07, until, cancel);
        throw NetError("only SOCKS connect requests are supported");
    }
    std::string host;
    switch (request[3]) {
    case 0x01:
        host = dotted(Net::readExact(fd, 4, until, cancel));
        break;
    case 0x03: {
        const Bytes length = Net::readExact(fd, 1, until, cancel);
        host = platform::Text::repairUtf8(ostrel::toString(Net::readExact(fd, length[0], until, cancel)));
        break;
    }
    case 0x04: {
        const Bytes address = Net::readExact(fd, 16, until, cancel);
        char text[46] = {};
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
        host = text;
        break;
    }
    default:
        refuse5(fd, 0x08, until, cancel);
        throw NetError("unknown SOCKS address type");
    }
    const Bytes port = Net::readExact(fd, 2, until, cancel);
    return {5, host, bigEndianPort(port, 0)};
}

} // namespace

SocksRequest readRequest(int fd, Deadline until, const platform::CancelToken& cancel)
{
    const Bytes version = Net::readExact(fd, 1, until, cancel);
    if (version[0] == 4)
        return readSocks4(fd, until, cancel);
    if (version[0] == 5)
        return readSocks5(fd, until, cancel);
    throw NetError("not a SOCKS request");
}

Bytes reply(uint8_t version, bool ok)
{
    if (version == 4)
        return {0x00, static_cast<uint8_t>(ok ? 0x5A : 0x5B), 0, 0, 0, 0, 0, 0};
    return {0x05, static_cast<uint8_t>(ok ? 0x00 : 0x05), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

} // namespace ostrel::sessions::SocksServer
