#include "OstrelPairing/TransferError.h"

#include <array>
#include <utility>

namespace ostrel::pairing {

namespace {

struct Sentence {
    TransferError error;
    const char* text;
};

// The texts in the order of the cases. "unreachable" names the firewall where a system with a
// local-network permission would name that permission: Linux has none to grant.
const std::array<std::string, 19>& sentences()
{
    // Built on first use, from literals only, so a caller during static start-up gets them whole.
    const std::string fallback(Words::fallback);
    static const std::array<std::string, 19> texts = {
        "The transfer failed.",
        "The other computer runs a version of Ostrel that can't do this. Update Ostrel on both and try again.",
        "The two computers are signed in to different accounts. Sign in to the same account on both and try again.",
        "That PIN isn't right. Check the PIN on the other computer and try again.",
        "That PIN has run out of time. Start again on the other computer to get a new one.",
        "The other computer is already talking to another one. Try again in a moment.",
        "The other computer sent something Ostrel didn't understand. Start again on both.",
        "The vault is too large to copy this way. Use a backup and restore instead (Settings, Backup).",
        "The copy was damaged on the way, so nothing was kept. Try again.",
        "The other computer didn't allow the copy. Nothing was sent.",
        "The transfer was cancelled. Nothing was copied.",
        "Three wrong PINs were tried, so the PIN was cancelled. Start again on the other computer to get a new one.",
        "Ostrel couldn't reach the other computer. Check both are on the same network, and that no firewall on "
        "either of them blocks Ostrel. " + fallback,
        "That address isn't on your home, office or VPN network. Ostrel only copies a vault between computers on "
        "a private network. " + fallback,
        "The other computer didn't answer in time. Try again. " + fallback,
        "The connection to the other computer was lost. Nothing was kept. Try again. " + fallback,
        "Ostrel couldn't find a computer with that name or address.",
        "The PIN is 8 letters and numbers, shown on the other computer.",
        "The other computer has a newer vault format. Update Ostrel on this one and try again.",
    };
    return texts;
}

size_t indexOf(TransferError error)
{
    const auto raw = static_cast<size_t>(error);
    return raw < 100 ? raw : raw - 100 + 12;
}

} // namespace

std::optional<TransferError> transferErrorFromRaw(uint8_t raw)
{
    if (raw <= 11 || (raw >= 100 && raw <= 106))
        return static_cast<TransferError>(raw);
    return std::nullopt;
}

namespace Words {

const std::string& forError(TransferError error)
{
    return sentences()[indexOf(error)];
}

} // namespace Words

TransferException::TransferException(TransferError error, std::optional<std::string> message)
    : Error(message ? *message : Words::forError(error)), m_error(error),
      m_message(message ? std::move(*message) : Words::forError(error))
{
}

} // namespace ostrel::pairing
