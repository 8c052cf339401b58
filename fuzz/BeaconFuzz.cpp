// LAN discovery beacons, which any host on the network may send: a datagram either parses or
// is dropped, and what parses encodes back to the same beacon.

#include "FuzzSupport.h"

#include "OstrelPairing/Beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::pairing;
    const auto info = Beacon::parse(ostrel::ByteView(data, size));
    if (!info)
        return 0;
    if (info->port <= 0 || info->port > 65535 || info->tag.size() != Beacon::tagBytes)
        __builtin_trap();
    if (Beacon::parse(Beacon::encode(info->name, info->port, info->tag)) != info)
        __builtin_trap();
    return 0;
}
