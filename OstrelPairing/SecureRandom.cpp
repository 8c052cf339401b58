#include "OstrelPairing/SecureRandom.h"

#include <cstdlib>
#include <sodium.h>

namespace ostrel::pairing::SecureRandom {

void prepare()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        std::abort();   // no random source: nothing of the transfer can be made safely
}

Bytes bytes(size_t count)
{
    prepare();
    Bytes out(count);
    if (count)
        randombytes_buf(out.data(), count);
    return out;
}

void wipe(Bytes& bytes)
{
    wipe(std::span<uint8_t>(bytes));
}

void wipe(std::span<uint8_t> bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

} // namespace ostrel::pairing::SecureRandom
