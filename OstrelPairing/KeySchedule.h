#pragma once
// From the key exchange's shared value to the channel's keys: a transcript hash of the six
// plain handshake bodies, HKDF-SHA256 with the transcript as salt and the account inside each
// key's info, and a confirmation value per role that each side proves in its first sealed
// frame. Keys bound to the account mean that two computers of different accounts never agree.

#include "OstrelPlatform/Bytes.h"

#include <string_view>
#include <vector>

namespace ostrel::pairing {

namespace KeySchedule {
    inline constexpr std::string_view transcriptLabel = "ostrel-lanvault-v1 transcript";
    inline constexpr std::string_view keyLabel = "ostrel-lanvault-v1 key ";
    inline constexpr std::string_view destinationToOriginText = "d2o";
    inline constexpr std::string_view originToDestinationText = "o2d";
    inline constexpr std::string_view destinationConfirmLabel = "ostrel-lanvault-v1 confirm D";
    inline constexpr std::string_view originConfirmLabel = "ostrel-lanvault-v1 confirm O";

    struct Keys {
        Bytes destinationToOrigin;
        Bytes originToDestination;
    };

    // hello, helloOk, the destination's and the origin's round 1, then their round 2, each as
    // sent; 32 bytes.
    Bytes transcript(const std::vector<Bytes>& parts);
    Keys keys(ByteView k, ByteView transcript, std::string_view accountId);
    // Which end sends a confirmation.
    enum class From : uint8_t { Destination, Origin };
    Bytes confirmPayload(From from, ByteView transcript);
} // namespace KeySchedule

} // namespace ostrel::pairing
