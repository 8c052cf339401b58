#pragma once
// One member's organisation policy as the backend's policy call answers it: rights, AI rules
// and command patterns, the audit settings and the administrators' signing keys. Only parse()
// builds one, and it is forgiving: three faults reject a document, every other missing or
// ill-typed member takes its default (deny AI by default, team audit off). Plain values.

#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

enum class TeamAction : uint8_t { Allow, Deny, Ask };

// "allow", "deny", "ask"; fromRaw accepts exactly those texts.
std::string_view toString(TeamAction action);
std::optional<TeamAction> teamActionFromRaw(std::string_view text);
// Strictness: allow 1, ask 2, deny 3.
int rank(TeamAction action);

struct AiRule {
    std::string id;
    std::string kind;      // lower-cased: "agent" or "provider"; others never match
    std::string subject;   // lower-cased; a final "*" makes it a prefix
    std::optional<data::Guid> groupId;
    TeamAction action = TeamAction::Deny;
    bool operator==(const AiRule&) const = default;
};

struct AiPolicy {
    int64_t version = 0;
    TeamAction defaultAction = TeamAction::Deny;
    bool logEveryCommand = true;
    bool allowScreenContext = true;
    std::vector<std::string> denyCommandPatterns;
    std::vector<std::string> confirmCommandPatterns;
    std::optional<int64_t> maxCommandsPerHour;
    bool failClosed = true;
    int64_t offlineGraceHours = 24;   // 0 to 720
    std::vector<AiRule> rules;

    // What an empty "ai" object gives, and the AI policy without any policy.
    static const AiPolicy& builtIn();
    bool operator==(const AiPolicy&) const = default;
};

struct TeamGroup {
    data::Guid id;
    std::string name;
    bool operator==(const TeamGroup&) const = default;
};

struct TeamGrant {
    std::string kind;
    data::Guid id;
    std::string label;
    std::vector<std::string> rights;
    bool operator==(const TeamGrant&) const = default;
};

struct AdminSignKey {
    data::Guid userId;
    data::Guid keyId;
    std::string publicKey;     // base64 of a P-256 SubjectPublicKeyInfo
    std::string fingerprint;   // lower-case
    std::optional<TeamDate> createdAt;
    bool operator==(const AdminSignKey&) const = default;
};

struct TeamAudit {
    bool enabled = false;
    int64_t epoch = 0;
    std::optional<std::string> keyId;
    std::optional<std::string> publicKey;   // base64 of the audit key's DER SubjectPublicKeyInfo
    std::optional<std::string> fingerprint;
    bool logHumanCommands = true;
    bool recordSessions = false;
    int64_t maxRecordingMb = 200;

    // Enabled, a positive epoch, and a key id and public key that are not empty.
    bool canSeal() const;
    // What an empty "audit" object gives: audit switched off.
    static const TeamAudit& off();
    bool operator==(const TeamAudit&) const = default;
};

struct TeamPolicy {
    data::Guid orgId;
    std::string etag;
    TeamDate serverTime{};
    int64_t pollSeconds = 300;   // 60 to 3600
    std::string role;
    std::optional<std::string> customRole;
    bool admin = false;
    std::vector<std::string> roleDefaultRights;
    std::vector<TeamGroup> groups;
    std::vector<TeamGrant> grants;
    AiPolicy ai;
    TeamAudit audit;
    std::vector<AdminSignKey> adminSignKeys;

    // Nothing for a document that is not an object, whose "status" is not exactly "ok", or
    // whose "orgId" is not an identifier. A missing "serverTime" is the time of parsing.
    static std::optional<TeamPolicy> parse(const data::JSONValue& document);
    static AiPolicy parseAi(const data::JSONObject& object);
    static TeamAudit parseAudit(const data::JSONObject& object);
    // "allow" and "ask" in any case; everything else, nothing included, is deny.
    static TeamAction parseAction(const std::optional<std::string>& text);

    // Role exactly "readonly" and not an administrator.
    bool isReadOnly() const;
    bool operator==(const TeamPolicy&) const = default;
};

// Lower-case hexadecimal SHA-256 of the key that `publicKeyBase64` decodes to; empty when it
// is not base64.
std::string adminKeyFingerprint(std::string_view publicKeyBase64);

} // namespace ostrel::core
