#include "OstrelPairing/TransferAudit.h"

#include <charconv>

namespace ostrel::pairing {

std::string TransferAudit::text() const
{
    char count[24];
    const auto end = std::to_chars(count, count + sizeof count, items).ptr;
    return "Vault copy " + outcome + (role == "origin" ? ": computer " : ": from computer ") + "\"" + peerName
        + "\" at " + peerAddress + ", " + std::string(count, end) + " items";
}

} // namespace ostrel::pairing
