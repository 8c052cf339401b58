#include "OstrelAppCore/VaultCopy/PcTransferWords.h"

namespace ostrel::core::PcTransferWords {

std::string ask(std::string_view name, std::string_view address)
{
    return "PC " + std::string(name) + " at " + std::string(address) + " wants a copy of your vault";
}

std::string done(std::string_view on)
{
    return "Done. A copy of your vault is now on " + std::string(on) + ". Your vault here is unchanged.";
}

std::string seconds(int64_t leftMs)
{
    if (leftMs <= 0)
        return "";
    if (leftMs <= 1000)
        return "1 second left";
    return std::to_string((leftMs + 999) / 1000) + " seconds left";
}

std::string progress(const pairing::TransferProgress& p)
{
    using enum pairing::TransferPhase;
    switch (p.phase) {
    case connecting:
        return "Connecting\u2026";
    case securing:
        return "Checking the PIN\u2026";
    case waitingForAllow:
        return "Waiting for you to click Allow on the other PC\u2026";
    case transferring:
        if (p.total >= 1)
            return "Copying the vault\u2026 " + std::to_string(p.done * 100 / p.total) + "%";
        return "Copying the vault\u2026";
    case done:
        return "Done.";
    }
    return "";
}

} // namespace ostrel::core::PcTransferWords
