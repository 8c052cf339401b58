#include "OstrelAppCore/Accounts/AccountForms.h"

#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/ServiceForm.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

using platform::Text::trimWhitespace;

namespace {

// Adds a pair, or replaces the one whose name matches ignoring case, in its place.
void setPair(std::vector<EnvPair>& pairs, const std::string& name, const std::string& value)
{
    for (auto& pair : pairs)
        if (platform::Text::asciiLowercased(pair.key) == platform::Text::asciiLowercased(name)) {
            pair = {name, value};
            return;
        }
    pairs.push_back({name, value});
}

} // namespace

ServiceAccountForm::ServiceAccountForm(std::string serviceId, const std::optional<data::AccountRow>& editing,
                                       const std::optional<AccountSecret>& existing, bool canUse)
    : service(std::move(serviceId))
{
    if (const auto* found = data::ServiceCatalog::find(service))
        kind = *found;
    if (editing) {
        editingId = editing->id;
        hadCredential = editing->credentialId.has_value();
        label = editing->label;
        shared = editing->shared;
        mode = editing->mode;
    }
    canKeep = !editing || canUse || !editing->credentialId;
    if (existing) {
        existingToken = existing->token;
        if (existing->env)
            for (const auto& pair : *existing->env) {
                existingEnv[pair.key] = pair.value;
                setPair(m_savedOrder, pair.key, pair.value);
            }
    }
    if (!isMcp()) {
        if (kind)
            for (const auto& field : kind->fields) {
                if (field.kind == data::FieldKind::Secret)
                    continue;
                if (auto saved = existingEnv.find(field.env); saved != existingEnv.end())
                    values[field.env] = saved->second;
                else if (field.kind == data::FieldKind::Choice && field.defaultValue)
                    values[field.env] = *field.defaultValue;
                else
                    values[field.env] = "";
            }
        return;
    }
    address = editing ? editing->host : "";
    isUrl = !editing || platform::Text::lowercased(address).rfind("http", 0) == 0;
    for (const auto& pair : m_savedOrder)
        envText += (envText.empty() ? "" : "\n") + pair.key + "=" + mask;
}

bool ServiceAccountForm::isMcp() const
{
    return service == data::ServiceCatalog::mcp;
}

std::string ServiceAccountForm::caption(const data::ServiceField& field) const
{
    std::string text = field.label;
    if (field.optional)
        text += " (optional)";
    if (field.kind == data::FieldKind::Secret && isSaved(field.env))
        text += "  (saved: type a new one to replace it)";
    return text;
}

DraftResult ServiceAccountForm::draft() const
{
    const std::string name = trimWhitespace(label);
    if (name.empty())
        return FormProblem{"Give the login a name, for example Work.", "label"};
    if (platform::Text::graphemeCount(name) > 80)
        return FormProblem{"That name is too long.", "label"};
    std::optional<std::string> newToken = existingToken;
    std::vector<EnvPair> pairs;
    std::optional<std::string> draftMode;
    std::string host;
    if (!isMcp()) {
        if (!kind)
            return FormProblem{"Ostrel doesn't know the service '" + service + "'.", ""};
        const auto outcome = ServiceForm::evaluate(*kind, values, existingEnv, mode, warned);
        if (outcome.error)
            return FormProblem{*outcome.error, outcome.errorField.value_or(""), false};
        if (outcome.warning)
            return FormProblem{*outcome.warning, "", true};
        for (const auto& [key, value] : outcome.env.value_or(std::vector<std::pair<std::string, std::string>>{}))
            setPair(pairs, key, value);
        draftMode = outcome.mode;
        newToken.reset();
        host = service;
    } else {
        const std::string cleanAddress = trimWhitespace(address);
        const size_t length = platform::Text::graphemeCount(cleanAddress);
        if (length < 3 || length > 200)
            return FormProblem{"Enter the web address or the command.", "address"};
        if (isUrl && !AccountChecks::isAllowedAddress(cleanAddress))
            return FormProblem{"A web address must start with https:// (http:// is only for this computer).", "address"};
        if (!isUrl && platform::Text::lowercased(cleanAddress).rfind("http", 0) == 0)
            return FormProblem{"That looks like a web address. Choose Web address (URL), or enter a command.", "address"};
        if (!bearer.empty())
            newToken = data::ServiceCatalog::cleanSecret(bearer, std::nullopt);
        std::string text = envText;
        std::erase(text, '\r');
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = trimWhitespace(text.substr(start, end - start));
            start = end + 1;
            if (line.empty())
                continue;
            const auto equals = line.find('=');
            const std::string key = equals == std::string::npos ? "" : trimWhitespace(line.substr(0, equals));
            if (equals == std::string::npos || equals == 0 || !data::ServiceCatalog::isVariableName(key))
                return FormProblem{"\"" + line + "\" isn't NAME=value.", "env"};
            const std::string value = line.substr(equals + 1);
            if (value == mask) {
                const EnvPair* saved = nullptr;
                for (const auto& pair : m_savedOrder)
                    if (platform::Text::asciiLowercased(pair.key) == platform::Text::asciiLowercased(key))
                        saved = &pair;
                if (!saved)
                    return FormProblem{key + " has no saved value to keep. Type its value.", "env"};
                setPair(pairs, key, saved->value);
            } else if (!value.empty()) {
                setPair(pairs, key, value);
            }
        }
        host = cleanAddress;
    }
    if (!canKeep)
        return FormProblem{"This login's saved secrets aren't in this computer's vault, so they can't be changed here.", ""};

    AccountDraft draft;
    draft.id = editingId;
    draft.service = service;
    draft.label = name;
    draft.host = host;
    draft.shared = shared;
    draft.mode = draftMode;
    const bool hasToken = newToken && !newToken->empty();
    if (hasToken || !pairs.empty())
        draft.newSecret = AccountSecret{std::nullopt, hasToken ? newToken : std::nullopt,
                                        pairs.empty() ? std::nullopt : std::optional(pairs)};
    else
        draft.clearSecret = hadCredential;
    return draft;
}

DraftResult ServiceAccountForm::evaluate()
{
    auto result = draft();
    if (const auto* problem = std::get_if<FormProblem>(&result); problem && problem->isWarning && kind) {
        const auto outcome = ServiceForm::evaluate(*kind, values, existingEnv, mode, warned);
        warned.insert(outcome.warningKinds.begin(), outcome.warningKinds.end());
    }
    return result;
}

} // namespace ostrel::core
