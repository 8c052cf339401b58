#include "OstrelPairing/KeySchedule.h"

#include "OstrelPairing/SecureRandom.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Crypto.h"

namespace ostrel::pairing::KeySchedule {

static_assert(transcriptLabel.size() == 29 && keyLabel.size() == 23 && destinationConfirmLabel.size() == 28
              && originConfirmLabel.size() == 28 && Wire::label.size() == 18 && Wire::accountLabel.size() == 26);

namespace {

// One HKDF expand block: HMAC(PRK, info || 0x01).
Bytes expand(ByteView prk, std::string_view direction, const std::string& account)
{
    Bytes info(keyLabel.begin(), keyLabel.end());
    info.insert(info.end(), direction.begin(), direction.end());
    info.push_back(0x00);
    info.push_back(static_cast<uint8_t>(account.size() >> 8));
    info.push_back(static_cast<uint8_t>(account.size()));
    info.insert(info.end(), account.begin(), account.end());
    info.push_back(0x01);
    return platform::Crypto::hmacSha256(prk, info);
}

} // namespace

Bytes transcript(const std::vector<Bytes>& parts)
{
    Bytes input(transcriptLabel.begin(), transcriptLabel.end());
    for (const Bytes& part : parts) {
        const Bytes length = Wire::be32(static_cast<uint32_t>(part.size()));
        input.insert(input.end(), length.begin(), length.end());
        input.insert(input.end(), part.begin(), part.end());
    }
    return platform::Crypto::sha256(input);
}

Keys keys(ByteView k, ByteView transcript, std::string_view accountId)
{
    Bytes prk = platform::Crypto::hmacSha256(transcript, k);
    const std::string account = Wire::normalizeAccount(accountId);
    Keys out{expand(prk, destinationToOriginText, account), expand(prk, originToDestinationText, account)};
    SecureRandom::wipe(prk);
    return out;
}

Bytes confirmPayload(From from, ByteView transcript)
{
    const std::string_view label = from == From::Destination ? destinationConfirmLabel : originConfirmLabel;
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), transcript.begin(), transcript.end());
    return platform::Crypto::sha256(input);
}

} // namespace ostrel::pairing::KeySchedule
