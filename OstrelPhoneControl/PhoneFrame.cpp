#include "OstrelPhoneControl/PhoneFrame.h"

#include "OstrelPhoneControl/PairRegistry.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Crypto.h"

namespace ostrel::phonecontrol {

std::string PhoneFrame::seal(const PairKeys& keys, const Uuid& pairId, PhoneDirection direction, uint64_t counter,
                             const PhoneMessage& message)
{
    const Bytes plaintext = PhoneMessages::bytes(message);
    return platform::Crypto::base64(PhoneCrypto::seal(keys, pairId, direction, counter, plaintext));
}

PhoneFrame::Opened PhoneFrame::open(const PhonePair& pair, PhoneDirection incoming, const RelayMessage& row)
{
    if (row.pairId != pair.pairId || row.dir != column(incoming) || row.counter < 0)
        return {Check::otherPairOrDirection, {}};
    const auto sealed = platform::Crypto::fromBase64(row.sealed);
    if (!sealed)
        return {Check::notBase64, {}};
    std::optional<Bytes> plaintext;
    try {
        plaintext = PhoneCrypto::open(pair.keys(), pair.pairId, incoming, static_cast<uint64_t>(row.counter), *sealed);
    } catch (const std::exception&) {
        // Stored keys that do not decode open nothing.
    }
    if (!plaintext)
        return {Check::didNotOpen, {}};
    return {Check::opened, std::move(*plaintext)};
}

std::string_view PhoneFrame::dropLine(Check check)
{
    switch (check) {
    case Check::otherPairOrDirection: return "dropped a frame for another pair or direction";
    case Check::notBase64: return "dropped a frame that is not base64";
    case Check::didNotOpen: return "dropped a frame that did not open";
    case Check::opened: break;
    }
    return "";
}

} // namespace ostrel::phonecontrol
