#pragma once
// One gzip member (RFC 1952) in and out of memory, over zlib. The vault and backup contents
// are compressed whole before they are sealed.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <cstddef>

namespace ostrel::vault {

class Gzip {
public:
    // Every failure of decompress, without detail: callers word their own message.
    class Failed : public ostrel::Error {
    public:
        Failed() : Error("The compressed data is damaged.") {}
    };

    // A complete gzip member at zlib `level`; empty when the compressor cannot be set up or
    // the input does not fit zlib's 32-bit counters (4 GiB or more). Never throws.
    static Bytes compress(ByteView input, int level);

    // The first member's content. Throws Failed for empty, non-gzip, corrupt or truncated
    // input and for output beyond `limit` bytes (exactly `limit` is accepted). At most one
    // 64 KiB chunk past `limit` is ever held before giving up. No memory it gives back holds
    // what it inflated (the vault's body is a secret): zlib's, outgrown buffers, a failure's.
    static Bytes decompress(ByteView input, size_t limit);
};

} // namespace ostrel::vault
