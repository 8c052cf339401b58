// A local program's SOCKS request to a dynamic forward: read, or refused with NetError.

#include "FuzzSupport.h"

#include "OstrelSessions/Net/SocksServer.h"

#include <chrono>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ostrel::fuzz::FedSocket socket(data, size);
    try {
        (void)ostrel::sessions::SocksServer::readRequest(
            socket.fd(), ostrel::platform::Clock::now() + std::chrono::milliseconds(200));
    } catch (const ostrel::Error&) {
    }
    return 0;
}
