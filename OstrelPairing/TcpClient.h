#pragma once
// The destination's connector: a name or address literal, the private-network rule applied
// before any socket opens, IPv4 candidates first, and a time limit per address tried.

#include "OstrelPairing/IPAddr.h"
#include "OstrelPairing/SocketStream.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ostrel::pairing {

namespace TcpClient {
    struct Connected {
        std::shared_ptr<SocketStream> stream;
        IPAddr address;
    };

    // Throws notFound (no address), notPrivateAddress (none allowed, no socket opened),
    // unreachable (every attempt failed or ran out of time) or CancelledError. `timeout` is the
    // limit of each address, so n usable addresses may take n times as long.
    Connected connect(std::string_view host, int port, bool allowLoopback, double timeout,
                      const platform::CancelToken& cancel = {});

    // An address as resolution gave it: a link-local IPv6 address keeps its interface.
    struct Candidate {
        IPAddr address;
        uint32_t scope = 0;
    };
    // getaddrinfo on the I/O queue, waited for here so that cancellation is not held up by a
    // slow lookup. Throws notFound or CancelledError.
    std::vector<Candidate> resolve(const std::string& host, const platform::CancelToken& cancel = {});
    // The candidates the private-network rule allows, IPv4 (also IPv4-mapped) first, the
    // resolver's order kept otherwise.
    std::vector<Candidate> usable(std::vector<Candidate> candidates, bool allowLoopback);
} // namespace TcpClient

} // namespace ostrel::pairing
