#include "OstrelAppCore/Team/TeamPolicy.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

using data::JSONObject;
using data::JSONValue;

std::string_view toString(TeamAction action)
{
    switch (action) {
    case TeamAction::Allow:
        return "allow";
    case TeamAction::Deny:
        return "deny";
    case TeamAction::Ask:
        return "ask";
    }
    return "deny";
}

std::optional<TeamAction> teamActionFromRaw(std::string_view text)
{
    if (text == "allow")
        return TeamAction::Allow;
    if (text == "deny")
        return TeamAction::Deny;
    if (text == "ask")
        return TeamAction::Ask;
    return std::nullopt;
}

int rank(TeamAction action)
{
    switch (action) {
    case TeamAction::Allow:
        return 1;
    case TeamAction::Ask:
        return 2;
    case TeamAction::Deny:
        return 3;
    }
    return 3;
}

namespace {

// The widest sensible settings: a value beyond one is read as it. A recording limit of a
// terabyte still has a byte count that fits.
constexpr int64_t MostCommandsPerHour = 1'000'000;
constexpr int64_t MostRecordingMb = 1 << 20;


std::optional<bool> flag(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    return member ? member->boolValue() : std::nullopt;
}

const JSONObject* objectMember(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    return member ? member->objectValue() : nullptr;
}

// The object elements of an array member; nothing for any other member.
std::vector<const JSONObject*> objectElements(const JSONObject& object, std::string_view key)
{
    std::vector<const JSONObject*> out;
    const JSONValue* member = object.find(key);
    const JSONValue::Array* array = member ? member->arrayValue() : nullptr;
    if (!array)
        return out;
    for (const JSONValue& element : *array)
        if (const JSONObject* inner = element.objectValue())
            out.push_back(inner);
    return out;
}

std::optional<TeamDate> dateMember(const JSONObject& object, std::string_view key)
{
    if (auto stamp = object.optTime(key))
        return dateOf(*stamp);
    return std::nullopt;
}

AiRule readRule(const JSONObject& object)
{
    AiRule rule;
    rule.id = object.str("id");
    rule.kind = platform::Text::lowercased(object.str("kind"));
    rule.subject = platform::Text::lowercased(object.str("subject"));
    rule.groupId = object.optGuid("groupId");
    rule.action = TeamPolicy::parseAction(object.optStr("action"));
    return rule;
}

AdminSignKey readSignKey(const JSONObject& object, const data::Guid& userId, const data::Guid& keyId,
                         std::string publicKey)
{
    AdminSignKey key;
    key.userId = userId;
    key.keyId = keyId;
    if (auto given = object.optStr("fingerprint"))
        key.fingerprint = platform::Text::lowercased(*given);
    else
        key.fingerprint = adminKeyFingerprint(publicKey);
    key.publicKey = std::move(publicKey);
    key.createdAt = dateMember(object, "createdAt");
    return key;
}

} // namespace

const AiPolicy& AiPolicy::builtIn()
{
    static const AiPolicy value{};
    return value;
}

bool TeamAudit::canSeal() const
{
    return enabled && epoch > 0 && keyId && !keyId->empty() && publicKey && !publicKey->empty();
}

const TeamAudit& TeamAudit::off()
{
    static const TeamAudit value{};
    return value;
}

bool TeamPolicy::isReadOnly() const
{
    return role == "readonly" && !admin;
}

TeamAction TeamPolicy::parseAction(const std::optional<std::string>& text)
{
    if (!text)
        return TeamAction::Deny;
    const std::string lower = platform::Text::lowercased(*text);
    if (lower == "allow")
        return TeamAction::Allow;
    if (lower == "ask")
        return TeamAction::Ask;
    return TeamAction::Deny;
}

AiPolicy TeamPolicy::parseAi(const JSONObject& object)
{
    AiPolicy ai;
    for (const JSONObject* element : objectElements(object, "rules"))
        ai.rules.push_back(readRule(*element));
    ai.version = object.integer("version", 0);
    ai.defaultAction = parseAction(object.optStr("defaultAction"));
    ai.logEveryCommand = flag(object, "logEveryCommand").value_or(true);
    ai.allowScreenContext = flag(object, "allowScreenContext").value_or(true);
    ai.denyCommandPatterns = object.strings("denyCommandPatterns");
    ai.confirmCommandPatterns = object.strings("confirmCommandPatterns");
    // Below zero still means no command at all (the cap fails closed).
    if (const auto cap = object.optInt("maxCommandsPerHour"))
        ai.maxCommandsPerHour = std::clamp<int64_t>(*cap, 0, MostCommandsPerHour);
    ai.failClosed = flag(object, "failClosed").value_or(true);
    ai.offlineGraceHours = std::clamp<int64_t>(object.integer("offlineGraceHours", 24), 0, 720);
    return ai;
}

TeamAudit TeamPolicy::parseAudit(const JSONObject& object)
{
    TeamAudit audit;
    audit.enabled = flag(object, "enabled").value_or(false);
    audit.epoch = object.integer("epoch", 0);
    audit.keyId = object.optStr("keyId");
    audit.publicKey = object.optStr("publicKey");
    audit.fingerprint = object.optStr("fingerprint");
    audit.logHumanCommands = flag(object, "logHumanCommands").value_or(true);
    audit.recordSessions = flag(object, "recordSessions").value_or(false);
    audit.maxRecordingMb = std::clamp<int64_t>(object.integer("maxRecordingMb", 200), 1, MostRecordingMb);
    return audit;
}

std::optional<TeamPolicy> TeamPolicy::parse(const JSONValue& document)
{
    const JSONObject* root = document.objectValue();
    if (!root || root->optStr("status") != "ok")
        return std::nullopt;
    const auto orgId = root->optGuid("orgId");
    if (!orgId)
        return std::nullopt;

    TeamPolicy policy;
    policy.orgId = *orgId;
    for (const JSONObject* element : objectElements(*root, "groups"))
        if (auto id = element->optGuid("id"))
            policy.groups.push_back({*id, element->str("name")});
    for (const JSONObject* element : objectElements(*root, "grants"))
        if (auto id = element->optGuid("id"))
            policy.grants.push_back({element->str("kind"), *id, element->str("label"), element->strings("rights")});
    for (const JSONObject* element : objectElements(*root, "adminSignKeys")) {
        const auto userId = element->optGuid("userId");
        const auto keyId = element->optGuid("keyId");
        auto publicKey = element->optStr("publicKey");
        if (userId && keyId && publicKey)
            policy.adminSignKeys.push_back(readSignKey(*element, *userId, *keyId, std::move(*publicKey)));
    }
    const JSONObject* ai = objectMember(*root, "ai");
    policy.ai = ai ? parseAi(*ai) : AiPolicy::builtIn();
    const JSONObject* audit = objectMember(*root, "audit");
    policy.audit = audit ? parseAudit(*audit) : TeamAudit::off();
    policy.etag = root->str("etag");
    policy.serverTime = dateMember(*root, "serverTime").value_or(teamNow());
    policy.pollSeconds = std::clamp<int64_t>(root->integer("pollSeconds", 300), 60, 3600);
    policy.role = root->str("role");
    policy.customRole = root->optStr("customRole");
    policy.admin = flag(*root, "admin").value_or(false);
    policy.roleDefaultRights = root->strings("roleDefaultRights");
    return policy;
}

std::string adminKeyFingerprint(std::string_view publicKeyBase64)
{
    const auto bytes = platform::Crypto::fromBase64(publicKeyBase64);
    return bytes ? platform::Crypto::hexLower(platform::Crypto::sha256(*bytes)) : std::string();
}

} // namespace ostrel::core
