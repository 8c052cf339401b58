#pragma once
// Signed remote-wipe commands: the JSON command a device poll carries, the text the
// administrator's key signs, and the check that decides whether this device may carry a
// command out. The check proves the command names this device and the person the pins belong
// to, is in its validity window and not dated ahead, was issued within the longest validity
// any command has (its expiry is not signed, so it alone proves nothing), is signed by a P-256
// key this device pinned before the command was issued and that was still listed then, that
// its signer is still an administrator, and that it is newer than the newest command carried
// out here. Replays of one command are also stopped by the device commands, which remember
// every command they carried out. Pure.

#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

struct WipeIssuer {
    data::Guid userId;
    std::string signKeyId;       // empty when absent
    std::string signKeyPublic;   // base64 of the P-256 SubjectPublicKeyInfo
    std::string fingerprint;     // lower-cased; empty when absent
    bool isAdminNow = false;
    bool operator==(const WipeIssuer&) const = default;
};

struct WipeCommand {
    data::Guid id;
    data::Guid orgId;
    std::string kind;
    data::Guid targetUserId;
    data::Guid targetDeviceId;
    std::string issuedAt;    // as received
    std::string nonce;
    std::string signature;   // base64 of the raw 64-byte signature
    std::optional<TeamDate> expiresAt;
    std::optional<std::string> reason;
    WipeIssuer issuer;

    // Nothing when the value is not an object or a required member is missing or ill-typed.
    static std::optional<WipeCommand> parse(const data::JSONValue& value);
    // "ostrel-cmd-v1" and the seven signed values, identifiers in canonical lower case.
    std::string signedText() const;
    // The issue time, when `issuedAt` is in the signed form "YYYY-MM-DDTHH:MM:SSZ".
    std::optional<TeamDate> issueTime() const;
    bool operator==(const WipeCommand&) const = default;
};

enum class WipeVerdict : uint8_t { Verified, NothingToWipe, Refused };

struct WipeCheck {
    WipeVerdict verdict = WipeVerdict::Refused;
    std::string detail;   // empty when verified
    bool operator==(const WipeCheck&) const = default;
};

namespace TeamWipeVerifier {
    inline constexpr std::string_view wipeKind = "wipe_org_vault";
    // The longest an administrator's command stays valid after its issue time.
    inline constexpr int64_t longestValidityDays = 7;
    // The first step that fails decides, with its sentence.
    WipeCheck check(const WipeCommand& command, const data::Guid& thisDevice, const std::optional<PinRecord>& pins,
                    TeamDate now);
} // namespace TeamWipeVerifier

} // namespace ostrel::core
