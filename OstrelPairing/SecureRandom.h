#pragma once
// Random bytes and wiping for the transfer, on libsodium.

#include "OstrelPlatform/Bytes.h"

namespace ostrel::pairing {

namespace SecureRandom {
    // Initialises libsodium once (it also picks the fastest cipher code for this processor);
    // everything here that calls libsodium calls this first.
    void prepare();
    Bytes bytes(size_t count);
    // Zeros in place, keeping the length.
    void wipe(Bytes& bytes);
    void wipe(std::span<uint8_t> bytes);
} // namespace SecureRandom

} // namespace ostrel::pairing
