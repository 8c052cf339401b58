#pragma once
// The two-way stream under every transfer connection: reads return exactly the bytes asked
// for, writes hand over everything, close() is repeatable and ends both directions. A read
// and a write may block at the same time on two threads; at most one of each at once.
//
// Reads and writes block the calling thread, which is a thread of the I/O queue
// (SocketTools::queue) or a named thread of this module. Cancellation reaches them through the
// CancelToken: they throw CancelledError within 100 ms of it, and connectionLost when the
// stream was closed as well.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

namespace ostrel::pairing {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Exactly `count` bytes; a count of 0 gives none at once, even on a closed stream.
    virtual Bytes read(size_t count, const platform::CancelToken& cancel = {}) = 0;
    virtual void write(ByteView bytes, const platform::CancelToken& cancel = {}) = 0;
    virtual void close() = 0;
};

} // namespace ostrel::pairing
