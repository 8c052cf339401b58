#pragma once
// Opens the TCP connection of a raw TCP or telnet session within a time limit and turns
// connection failures into the sentences shown to the person.

#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <string>

namespace ostrel::sessions {

using Seconds = std::chrono::duration<double>;

struct TcpConnector {
    // A connected, non-blocking socket, or SessionError ("Connecting to host:port timed out
    // after N s." or "Cannot connect to host:port: reason"); a cancellation passes unchanged.
    static int connect(const std::string& host, int port, Seconds timeout,
                       const platform::CancelToken& cancel = {});
};

} // namespace ostrel::sessions
