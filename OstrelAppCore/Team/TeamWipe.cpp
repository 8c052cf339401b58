#include "OstrelAppCore/Team/TeamWipe.h"

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <string>

namespace ostrel::core {

using data::Guid;
using data::JSONObject;
using data::JSONValue;

namespace {

std::optional<std::string> text(const JSONObject& object, std::string_view key)
{
    return object.optStr(key);
}

bool issueTimeForm(const std::string& issuedAt)
{
    if (issuedAt.size() != 20 || issuedAt.back() != 'Z')
        return false;
    try {
        const platform::Regex form("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$");
        return form.matches(issuedAt);
    } catch (const platform::RegexError&) {
        return false;
    }
}

WipeCheck refused(std::string detail)
{
    return {WipeVerdict::Refused, std::move(detail)};
}

} // namespace

std::optional<WipeCommand> WipeCommand::parse(const JSONValue& value)
{
    const JSONObject* object = value.objectValue();
    if (!object)
        return std::nullopt;
    const auto id = object->optGuid("id"), orgId = object->optGuid("orgId");
    const auto targetUser = object->optGuid("targetUserId"), targetDevice = object->optGuid("targetDeviceId");
    auto kind = text(*object, "kind"), issuedAt = text(*object, "issuedAt");
    auto nonce = text(*object, "nonce"), signature = text(*object, "signature");
    const JSONValue* issuerValue = object->find("issuer");
    const JSONObject* issuer = issuerValue ? issuerValue->objectValue() : nullptr;
    if (!id || !orgId || !targetUser || !targetDevice || !kind || !issuedAt || !nonce || !signature || !issuer)
        return std::nullopt;
    const auto issuerId = issuer->optGuid("userId");
    auto signKeyPublic = text(*issuer, "signKeyPublic");
    if (!issuerId || !signKeyPublic)
        return std::nullopt;
    const JSONValue* admin = issuer->find("isAdminNow");
    WipeIssuer who{*issuerId, text(*issuer, "signKeyId").value_or(""), std::move(*signKeyPublic),
                   platform::Text::lowercased(text(*issuer, "fingerprint").value_or("")),
                   admin && admin->boolValue().value_or(false)};
    std::optional<TeamDate> expires;
    if (const auto stamp = object->optTime("expiresAt"))
        expires = dateOf(*stamp);
    return WipeCommand{*id,           *orgId,    std::move(*kind),  *targetUser,
                       *targetDevice, std::move(*issuedAt), std::move(*nonce), std::move(*signature),
                       expires,       text(*object, "reason"), std::move(who)};
}

std::string WipeCommand::signedText() const
{
    return TeamCrypto::wipeSignedString(id.description(), orgId.description(), targetUserId.description(),
                                        targetDeviceId.description(), kind, issuedAt, nonce);
}

std::optional<TeamDate> WipeCommand::issueTime() const
{
    const auto stamp = issueTimeForm(issuedAt) ? data::Timestamp::parse(issuedAt) : std::nullopt;
    return stamp ? std::optional(dateOf(*stamp)) : std::nullopt;
}

namespace TeamWipeVerifier {

WipeCheck check(const WipeCommand& command, const Guid& thisDevice, const std::optional<PinRecord>& pins, TeamDate now)
{
    if (command.kind != wipeKind)
        return refused("Unknown command kind.");
    if (command.targetDeviceId != thisDevice)
        return refused("The command names another device.");
    if (!command.expiresAt || !(secondsSinceEpoch(now) < secondsSinceEpoch(*command.expiresAt)))
        return refused("The command has expired.");
    const auto issueTime = command.issueTime();
    if (!issueTime)
        return refused("The issue time isn't in the expected form.");
    const double issued = secondsSinceEpoch(*issueTime);
    if (issued > secondsSinceEpoch(now) + 600.0)
        return refused("The command is dated in the future.");
    if (secondsSinceEpoch(now) - issued > static_cast<double>(longestValidityDays) * 86400.0)
        return refused("The command was issued more than " + std::to_string(longestValidityDays)
                       + " days ago, longer than any command stays valid.");
    if (!pins)
        return {WipeVerdict::NothingToWipe, "This device has no data of that organisation."};
    if (pins->userId != command.targetUserId)
        return refused("The command is for another person's account on this device.");
    const auto keyBytes = TeamCrypto::fromBase64(command.issuer.signKeyPublic);
    if (!keyBytes)
        return refused("The signing key is not valid.");
    const std::string fingerprint = TeamCrypto::hex(platform::Crypto::sha256(*keyBytes));
    if (!command.issuer.fingerprint.empty() && command.issuer.fingerprint != fingerprint)
        return refused("The signing key is not valid.");
    if (!TeamCrypto::verifySignature(command.issuer.signKeyPublic, command.signedText(), command.signature))
        return refused("The signature doesn't match the command.");
    if (!command.issuer.isAdminNow)
        return refused("The issuer is not an administrator any more.");
    const auto pinned = std::find_if(pins->keys.begin(), pins->keys.end(),
                                     [&](const PinnedKey& key) { return key.fingerprint == fingerprint; });
    if (pinned == pins->keys.end())
        return refused("This device has not seen the issuer's key before. Ask another administrator.");
    if (!(secondsSinceEpoch(pinned->firstSeen) < issued))
        return refused("The issuer's key was first seen by this device after the command was issued.");
    if (pinned->droppedAt && !(issued < secondsSinceEpoch(*pinned->droppedAt)))
        return refused("The issuer's key had been removed from the organisation when the command was issued.");
    if (pins->newestCommand && !(secondsSinceEpoch(*pins->newestCommand) < issued))
        return refused("A newer command of this organisation was already handled on this device.");
    return {WipeVerdict::Verified, ""};
}

} // namespace TeamWipeVerifier

} // namespace ostrel::core
