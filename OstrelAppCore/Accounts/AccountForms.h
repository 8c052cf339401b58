#pragma once
// The edit states behind the account dialogs: plain values whose draft() checks the form and
// gives the AccountDraft to save, or the FormProblem to show. Saved secrets are never loaded
// into a field: a form only holds what was typed now, and a draft says whether to keep,
// replace or remove the saved secret.

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/AccountRow.h"
#include "OstrelData/ServiceKinds.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::core {

struct FormProblem {
    std::string message;
    std::string field;
    bool isWarning = false;
    friend bool operator==(const FormProblem&, const FormProblem&) = default;
};

using DraftResult = std::variant<AccountDraft, FormProblem>;

class GitAccountForm {
public:
    struct ServiceChoice {
        const char* name;
        const char* id;
    };
    static const std::vector<ServiceChoice>& services();

    GitAccountForm(const std::optional<data::AccountRow>& editing, std::optional<AccountSecret> existing, bool canUse);

    const std::optional<data::Guid>& editingId() const { return m_editingId; }
    const std::optional<AccountSecret>& existing() const { return m_existing; }
    bool canKeep() const { return m_canKeep; }
    const std::string& service() const { return m_service; }
    // Moves a default or empty host along to the new service's default.
    void setService(const std::string& service);

    std::string label;
    std::string host;
    std::string username;
    std::string email;
    std::string gitName;
    std::string rules;
    std::string token;
    bool clearToken = false;
    bool shared = false;
    std::optional<std::string> publicKey;
    std::optional<std::string> newPrivateKey;
    bool removeKey = false;

    bool hasSavedToken() const;
    bool hasPrivateKey() const;
    std::string fingerprint() const;
    std::string keyInfo() const;
    // https only; nothing for a host that makes no such address.
    std::optional<std::string> hostKeyPage() const;

    void generateKey();
    bool importKey(const std::string& text);
    void dropKey();
    DraftResult draft() const;

    static std::string fingerprint(const std::string& publicKeyLine);

private:
    std::optional<data::Guid> m_editingId;
    std::optional<AccountSecret> m_existing;
    bool m_canKeep = true;
    std::string m_service = "github";
};

class ServiceAccountForm {
public:
    static constexpr const char* mask = "\u2022\u2022\u2022\u2022";

    ServiceAccountForm(std::string service, const std::optional<data::AccountRow>& editing,
                       const std::optional<AccountSecret>& existing, bool canUse);

    std::string service;
    std::optional<data::ServiceKind> kind;
    std::optional<data::Guid> editingId;
    bool hadCredential = false;
    bool canKeep = true;
    std::optional<std::string> existingToken;
    std::map<std::string, std::string> existingEnv;
    std::string label;
    bool shared = false;
    std::optional<std::string> mode;
    std::set<std::string> warned;
    std::map<std::string, std::string> values;
    bool isUrl = true;
    std::string address;
    std::string bearer;
    std::string envText;

    bool isMcp() const;
    bool hasSavedToken() const { return existingToken.has_value(); }
    bool isSaved(const std::string& env) const { return existingEnv.count(env) > 0; }
    std::string caption(const data::ServiceField& field) const;
    DraftResult draft() const;
    // draft(), remembering a warning's kinds so the next press lets them pass.
    DraftResult evaluate();

private:
    std::vector<EnvPair> m_savedOrder;
};

} // namespace ostrel::core
