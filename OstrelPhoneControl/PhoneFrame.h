#pragma once
// One frame of the phone channel: an inner message sealed for one pair and direction, carried
// as the base64 "sealed" text of one relay row whose counter is the nonce. The sender's sealing
// and the receiver's first three checks, in their order, as pure functions the link and the
// tests share; the counter's acceptance and the message's reading follow in the link.

#include "OstrelPhoneControl/PairRegistry.h"
#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneRelay.h"
#include "OstrelPhoneControl/PhoneValues.h"

#include <string>
#include <string_view>

namespace ostrel::phonecontrol {

namespace PhoneFrame {
    // The message's byte form sealed and in standard base64. Throws PhoneCryptoError tooLong
    // (and the writer's EncodingError) before anything is sealed.
    std::string seal(const PairKeys& keys, const Uuid& pairId, PhoneDirection direction, uint64_t counter,
                     const PhoneMessage& message);

    enum class Check : uint8_t {
        opened,
        otherPairOrDirection,   // the row is another pair's, of the other direction, or its counter is negative
        notBase64,
        didNotOpen,             // keys that do not derive, or a body that does not authenticate
    };
    struct Opened {
        Check check = Check::didNotOpen;
        Bytes plaintext;
    };
    // The receiver's checks for a row read for `pairId` in direction `incoming`, the first
    // failing one deciding.
    Opened open(const PhonePair& pair, PhoneDirection incoming, const RelayMessage& row);
    // The log line a failed check is dropped with.
    std::string_view dropLine(Check check);
} // namespace PhoneFrame

} // namespace ostrel::phonecontrol
