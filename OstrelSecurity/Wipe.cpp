#include "OstrelSecurity/Wipe.h"

#include <sodium.h>

namespace ostrel::security {

void wipe(Bytes& bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string& text)
{
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
    text.clear();
}

} // namespace ostrel::security
