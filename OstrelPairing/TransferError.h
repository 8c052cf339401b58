#pragma once
// The one error of a vault copy between computers. Every failure, on either computer and in
// every layer, is a TransferException with a case and the sentence the person reads; the same
// case numbers travel between the computers in error bodies, so both show the same words.

#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::pairing {

// Two ranges of raw values: 0 to 11 are sent between the computers, 100 and up arise here.
enum class TransferError : uint8_t {
    none = 0,
    versionMismatch = 1,
    accountMismatch = 2,
    wrongPin = 3,
    pinExpired = 4,
    busy = 5,
    badMessage = 6,
    tooLarge = 7,
    integrity = 8,
    declined = 9,
    cancelled = 10,
    tooManyAttempts = 11,
    unreachable = 100,
    notPrivateAddress = 101,
    timeout = 102,
    connectionLost = 103,
    notFound = 104,
    badPinFormat = 105,
    newerVault = 106,
};

// Nothing for a raw value that is no case (12 to 99, 107 and up).
std::optional<TransferError> transferErrorFromRaw(uint8_t raw);

namespace Words {
    // The standard sentence of a case.
    const std::string& forError(TransferError error);
    // The sentence that ends the four network texts, on its own.
    inline constexpr std::string_view fallback =
        "If the two computers can't reach each other, use a backup and restore instead (Settings, Backup).";
    // The key exchange's own text for a failed check, given with wrongPin.
    inline constexpr std::string_view keyExchangeFailed = "The key exchange didn't check out.";
    // The listener's own text when no port can be bound, given with unreachable.
    inline constexpr std::string_view couldNotListen = "Ostrel couldn't start listening for the other computer.";
} // namespace Words

class TransferException : public Error {
public:
    // An absent message takes the case's standard sentence.
    explicit TransferException(TransferError error, std::optional<std::string> message = std::nullopt);

    TransferError error() const { return m_error; }
    const std::string& message() const { return m_message; }

    // Equal when both the case and the message are.
    friend bool operator==(const TransferException& a, const TransferException& b)
    {
        return a.m_error == b.m_error && a.m_message == b.m_message;
    }

private:
    TransferError m_error;
    std::string m_message;
};

} // namespace ostrel::pairing
