#pragma once
// Overwriting secrets before their memory is given back.

#include "OstrelPlatform/Bytes.h"

#include <string>

namespace ostrel::security {

// Zeroes the bytes with sodium_memzero (which the compiler may not drop), then empties.
void wipe(Bytes& bytes);
void wipe(std::string& text);

// Wipes the bytes it refers to when the scope ends, however it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(Bytes& bytes) : m_bytes(bytes) {}
    ~WipeOnExit() { wipe(m_bytes); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Bytes& m_bytes;
};

} // namespace ostrel::security
