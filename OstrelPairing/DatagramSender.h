#pragma once
// The one operation through which the origin sends its discovery beacons, so another sender
// (a test's, or one aimed at a single address) can be put in through the transfer options.

#include "OstrelPlatform/Bytes.h"

namespace ostrel::pairing {

class DatagramSender {
public:
    virtual ~DatagramSender() = default;
    // One datagram; no result, no error: a beacon that cannot be sent is lost.
    virtual void send(ByteView datagram) = 0;
};

} // namespace ostrel::pairing
