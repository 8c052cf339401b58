#include "OstrelPairing/TransferRecords.h"

#include "OstrelPairing/SecureRandom.h"

#include <chrono>

namespace ostrel::pairing {

Bytes TransferOptions::defaultRandomBytes(size_t count)
{
    return SecureRandom::bytes(count);
}

int64_t SystemMonotonicClock::millis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace ostrel::pairing
