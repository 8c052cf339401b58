#include "OstrelAppCore/Accounts/AccountForms.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/OpenSshKeys.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

#include <set>

namespace ostrel::core {

using platform::Text::trimWhitespace;

const std::vector<GitAccountForm::ServiceChoice>& GitAccountForm::services()
{
    static const std::vector<ServiceChoice> list = {
        {"GitHub", "github"}, {"GitLab", "gitlab"}, {"Bitbucket", "bitbucket"}, {"Another git host", "other"}};
    return list;
}

GitAccountForm::GitAccountForm(const std::optional<data::AccountRow>& editing, std::optional<AccountSecret> existing,
                               bool canUse)
    : m_existing(std::move(existing))
{
    m_canKeep = !editing || canUse || !editing->credentialId;
    if (editing) {
        m_editingId = editing->id;
        m_service = editing->service;
        label = editing->label;
        host = editing->host;
        username = editing->username;
        email = editing->email;
        gitName = editing->gitName;
        shared = editing->shared;
        publicKey = editing->publicKey;
        for (size_t i = 0; i < editing->rules.size(); ++i)
            rules += (i ? "\n" : "") + editing->rules[i];
    } else {
        host = data::AccountRow::defaultHost("github");
    }
}

void GitAccountForm::setService(const std::string& service)
{
    const std::string trimmed = trimWhitespace(host);
    if (trimmed.empty() || host == data::AccountRow::defaultHost(m_service))
        host = data::AccountRow::defaultHost(service);
    m_service = service;
}

bool GitAccountForm::hasSavedToken() const
{
    return m_existing && m_existing->token.has_value();
}

bool GitAccountForm::hasPrivateKey() const
{
    return newPrivateKey || (!removeKey && m_existing && m_existing->privateKey);
}

std::string GitAccountForm::fingerprint(const std::string& line)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            pieces.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() < 2)
        return {};
    const auto blob = platform::Crypto::fromBase64(pieces[1]);
    if (!blob)
        return {};
    return git::OpenSshKeys::fingerprint(*blob);
}

std::string GitAccountForm::fingerprint() const
{
    return publicKey ? fingerprint(*publicKey) : std::string();
}

std::string GitAccountForm::keyInfo() const
{
    if (!publicKey)
        return "No SSH key. Generate one, or import an existing Ed25519 key, to use this account over SSH.";
    if (newPrivateKey)
        return "New key ready: it is saved when you save the account. " + fingerprint();
    if (!removeKey && m_existing && m_existing->privateKey)
        return "Key saved. " + fingerprint();
    return "Public key only; the private key isn't stored. " + fingerprint();
}

std::optional<std::string> GitAccountForm::hostKeyPage() const
{
    std::string page;
    if (m_service == "github")
        page = "https://github.com/settings/ssh/new";
    else if (m_service == "gitlab")
        page = "https://gitlab.com/-/user_settings/ssh_keys";
    else if (m_service == "bitbucket")
        page = "https://bitbucket.org/account/settings/ssh-keys/";
    else
        page = "https://" + trimWhitespace(host);
    const auto url = platform::Url::parse(page);
    if (!url || url->scheme != "https" || url->host.empty())
        return std::nullopt;
    return page;
}

void GitAccountForm::generateKey()
{
    std::string comment = trimWhitespace(email);
    if (comment.empty())
        comment = trimWhitespace(label);
    if (comment.empty())
        comment = "ostrel";
    const auto pair = git::OpenSshKeys::generate(comment + " (Ostrel)");
    newPrivateKey = pair.privateKeyPem;
    publicKey = pair.publicKeyLine;
    removeKey = false;
}

bool GitAccountForm::importKey(const std::string& text)
{
    const auto key = git::OpenSshKeys::parse(text);
    if (!key)
        return false;
    newPrivateKey = text;
    publicKey = key->publicKeyLine();
    removeKey = false;
    return true;
}

void GitAccountForm::dropKey()
{
    removeKey = true;
    newPrivateKey.reset();
    publicKey.reset();
}

DraftResult GitAccountForm::draft() const
{
    if (trimWhitespace(label).empty())
        return FormProblem{"Give the account a name, for example Work.", "label"};
    const std::string cleanHost = platform::Text::lowercased(trimWhitespace(host));
    if (platform::Text::graphemeCount(cleanHost) < 3 || cleanHost.find(' ') != std::string::npos
        || cleanHost.find('/') != std::string::npos)
        return FormProblem{"Enter the host name only, for example github.com.", "host"};
    const std::string cleanEmail = trimWhitespace(email);
    if (!cleanEmail.empty() && cleanEmail.find('@') == std::string::npos)
        return FormProblem{"That doesn't look like an email address.", "email"};

    std::optional<std::string> key;
    bool keyChanged = false;
    if (newPrivateKey) {
        key = newPrivateKey;
        keyChanged = true;
    } else if (m_existing && m_existing->privateKey) {
        if (removeKey)
            keyChanged = true;
        else
            key = m_existing->privateKey;
    }
    std::optional<std::string> newToken;
    bool tokenChanged = false;
    if (!token.empty()) {
        newToken = data::ServiceCatalog::cleanSecret(token, std::nullopt);
        tokenChanged = true;
    } else if (clearToken && hasSavedToken()) {
        tokenChanged = true;
    } else if (m_existing) {
        newToken = m_existing->token;
    }
    const bool changes = keyChanged || tokenChanged;
    if (changes && !m_canKeep)
        return FormProblem{"This account's saved secrets aren't in this computer's vault, so they can't be changed here.", ""};

    AccountDraft draft;
    draft.id = m_editingId;
    draft.service = m_service;
    draft.label = trimWhitespace(label);
    draft.host = cleanHost;
    draft.username = trimWhitespace(username);
    draft.email = cleanEmail;
    draft.gitName = trimWhitespace(gitName);
    draft.publicKey = publicKey;
    draft.shared = shared;
    std::string text = rules;
    std::erase(text, '\r');
    std::set<std::string> seen;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = platform::Text::lowercased(trimWhitespace(text.substr(start, end - start)));
        if (!line.empty() && seen.insert(line).second)
            draft.rules.push_back(line);
        start = end + 1;
    }
    if (changes) {
        const bool noKey = !key || key->empty();
        const bool noToken = !newToken || newToken->empty();
        if (noKey && noToken)
            draft.clearSecret = true;
        else
            draft.newSecret = AccountSecret{noKey ? std::nullopt : key, noToken ? std::nullopt : newToken, std::nullopt};
    }
    return draft;
}

} // namespace ostrel::core
