// A proxy's replies to our SOCKS4, SOCKS5 and HTTP CONNECT requests. The first byte picks the
// kind and whether a login is offered; the rest is what the proxy sends.

#include "FuzzSupport.h"

#include "OstrelSessions/Net/ProxyClient.h"

#include <chrono>

using namespace ostrel::sessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    ostrel::fuzz::FedSocket socket(data + 1, size - 1);
    const ProxyLogin login = data[0] & 4 ? ProxyLogin{"user", "secret"} : ProxyLogin{};
    const auto until = ostrel::platform::Clock::now() + std::chrono::milliseconds(200);
    try {
        switch (data[0] % 3) {
        case 0: ProxyClient::socks4(socket.fd(), login, "target.test", 22, until); break;
        case 1: ProxyClient::socks5(socket.fd(), login, "target.test", 22, until); break;
        default: ProxyClient::http(socket.fd(), login, "target.test", 22, until); break;
        }
    } catch (const ostrel::Error&) {
    }
    return 0;
}
