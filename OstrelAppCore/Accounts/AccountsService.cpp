#include "OstrelAppCore/Accounts/AccountsService.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/SshAgentServer.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <filesystem>
#include <set>
#include <sodium.h>
#include <syslog.h>

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

void wipe(std::string& text)
{
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
}

void wipe(AccountSecret& secret)
{
    if (secret.privateKey)
        wipe(*secret.privateKey);
    if (secret.token)
        wipe(*secret.token);
    if (secret.env)
        for (auto& pair : *secret.env)
            wipe(pair.value);
}

std::string executableDefault()
{
    std::error_code error;
    const auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("ostrel") : path.string();
}

} // namespace

std::shared_ptr<AccountsService> AccountsService::create(std::shared_ptr<Workspace> workspace,
                                                         std::optional<std::string> sshDir,
                                                         std::optional<std::string> socketFolder,
                                                         std::optional<std::string> executablePath)
{
    return std::shared_ptr<AccountsService>(new AccountsService(
        std::move(workspace), sshDir ? *sshDir : (platform::Paths::home() / ".ssh").string(),
        socketFolder ? *socketFolder : git::UnixSocket::defaultFolder(),
        executablePath ? *executablePath : executableDefault()));
}

AccountsService::AccountsService(std::shared_ptr<Workspace> workspace, std::string sshDir, std::string socketFolder,
                                 std::string executablePath)
    : m_ws(std::move(workspace)), m_sshDir(std::move(sshDir)), m_socketFolder(std::move(socketFolder)),
      m_executablePath(std::move(executablePath))
{
}

AccountsService::~AccountsService()
{
    std::shared_ptr<git::SshAgentServer> agent;
    std::shared_ptr<git::GitCredentialBridge::Server> server;
    {
        std::lock_guard guard(m_lock);
        agent = std::move(m_agent);
        server = std::move(m_credentialServer);
        for (auto& [id, secret] : m_secrets)
            wipe(secret);
        for (auto& [id, entry] : m_tokens)
            wipe(entry.token);
    }
    if (agent)
        agent->stop();
    if (server)
        server->stop();
}

std::string AccountsService::agentSocketPath() const
{
    return (fs::path(m_socketFolder) / "ssh-agent.sock").string();
}

std::string AccountsService::credentialSocketPath() const
{
    return (fs::path(m_socketFolder) / "git-credential.sock").string();
}

bool AccountsService::isRunning() const
{
    std::lock_guard guard(m_lock);
    return m_running;
}

bool AccountsService::agentRunning() const
{
    std::lock_guard guard(m_lock);
    return m_agent != nullptr;
}

size_t AccountsService::keyCount() const
{
    std::lock_guard guard(m_lock);
    return m_keys.size();
}

void AccountsService::start()
{
    {
        std::lock_guard guard(m_lock);
        if (m_running)
            return;
        m_running = true;
    }
    const std::weak_ptr<AccountsService> weak = weak_from_this();
    m_ws->onChange([weak] {
        if (auto self = weak.lock())
            self->refresh();
    });
    refresh();

    auto agent = std::make_shared<git::SshAgentServer>(agentSocketPath(), [weak] {
        const auto self = weak.lock();
        if (!self)
            return std::vector<git::Ed25519Key>();
        std::lock_guard guard(self->m_lock);
        return self->m_keys;
    });
    agent->setSigned([weak](const std::string& fingerprint) {
        platform::MainQueue::post([weak, fingerprint] {
            if (auto self = weak.lock())
                self->auditUse("SSH key " + fingerprint, data::JSONValue::obj({{"via", "ostrel agent"}}));
        });
    });
    try {
        agent->start();
        std::lock_guard guard(m_lock);
        m_agent = agent;
        agentError.reset();
    } catch (const std::exception& error) {
        agentError = error.what();
    }

    try {
        auto server = git::GitCredentialBridge::serve(credentialSocketPath(), [weak](const git::GitCredentialRequest& r) {
            const auto self = weak.lock();
            return self ? self->resolve(r) : std::nullopt;
        });
        std::lock_guard guard(m_lock);
        m_credentialServer = std::move(server);
        credentialError.reset();
    } catch (const std::exception& error) {
        credentialError = error.what();
    }
    if (changed)
        changed();
}

void AccountsService::stop()
{
    std::shared_ptr<git::SshAgentServer> agent;
    std::shared_ptr<git::GitCredentialBridge::Server> server;
    {
        std::lock_guard guard(m_lock);
        m_running = false;
        agent = std::move(m_agent);
        server = std::move(m_credentialServer);
        for (auto& key : m_keys)
            sodium_memzero(key.secretKey.data(), key.secretKey.size());
        for (auto& [id, secret] : m_secrets)
            wipe(secret);
        for (auto& [id, entry] : m_tokens)
            wipe(entry.token);
        m_keys.clear();
        m_claims.clear();
        m_tokens.clear();
        m_secrets.clear();
    }
    if (agent)
        agent->stop();
    if (server)
        server->stop();
    if (changed)
        changed();
}

void AccountsService::refresh()
{
    if (!isRunning())
        return;
    std::map<data::Guid, AccountSecret> secrets;
    std::map<std::string, Entry> tokens;
    std::vector<git::Ed25519Key> keys;
    std::vector<git::AccountClaim> claims;
    std::vector<std::string> unsupported;
    for (const auto& account : m_ws->accounts()) {
        auto secret = m_ws->accountSecret(account);
        if (!secret)
            continue;
        if (secret->token && !secret->token->empty() && data::ServiceCatalog::isGit(account.service)) {
            const std::string id = account.id.description();
            claims.push_back({id, account.host, account.username, account.rules});
            tokens[id] = {account.label, account.username, *secret->token};
        }
        if (secret->privateKey && !secret->privateKey->empty()) {
            if (auto key = git::OpenSshKeys::parse(*secret->privateKey))
                keys.push_back(std::move(*key));
            else
                unsupported.push_back(account.label);
        }
        if (auto earlier = secrets.find(account.id); earlier != secrets.end())
            wipe(earlier->second);
        secrets[account.id] = std::move(*secret);
    }
    {
        std::lock_guard guard(m_lock);
        for (auto& key : m_keys)
            sodium_memzero(key.secretKey.data(), key.secretKey.size());
        for (auto& [id, secret] : m_secrets)
            wipe(secret);
        for (auto& [id, entry] : m_tokens)
            wipe(entry.token);
        std::swap(m_secrets, secrets);
        std::swap(m_keys, keys);
        std::swap(m_claims, claims);
        std::swap(m_tokens, tokens);
    }
    unsupportedKeys = std::move(unsupported);
    if (changed)
        changed();
    if (sshFilesInstalled()) {
        try {
            writeFiles();
        } catch (const std::exception&) {
            // The files follow the accounts at the next change; nothing to show here.
        }
    }
}

std::optional<git::GitCredentialAnswer> AccountsService::resolve(const git::GitCredentialRequest& request)
{
    std::vector<git::AccountClaim> claims;
    std::optional<Entry> entry;
    {
        std::lock_guard guard(m_lock);
        claims = m_claims;
        const auto id = git::CredentialRules::choose(claims, request);
        if (!id)
            return std::nullopt;
        const auto found = m_tokens.find(*id);
        if (found == m_tokens.end())
            return std::nullopt;
        entry = found->second;
    }
    platform::MainQueue::post([weak = weak_from_this(), label = entry->label, host = request.host] {
        if (auto self = weak.lock())
            self->auditUse(label, data::JSONValue::obj({{"host", host}, {"via", "git"}}));
    });
    git::GitCredentialAnswer answer{entry->username.empty() ? "git" : entry->username, entry->token};
    wipe(entry->token);
    return answer;
}

void AccountsService::auditUse(std::string target, data::JSONValue detail)
{
    m_ws->audit("credential", "credential.use", std::move(target), std::move(detail));
}

std::vector<AccountsService::SshEntry> AccountsService::sshEntries() const
{
    std::set<data::Guid> withKeys;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, secret] : m_secrets)
            if (secret.privateKey && !secret.privateKey->empty())
                withKeys.insert(id);
    }
    std::vector<SshEntry> entries;
    for (const auto& account : m_ws->accounts()) {
        if (!account.publicKey || account.publicKey->empty() || !withKeys.count(account.id))
            continue;
        // Hosts of shared accounts come from other members and never passed our form: only a
        // plain host name or address goes into the person's ssh configuration.
        if (!git::SshAliases::isPlainHost(account.host)) {
            syslog(LOG_NOTICE, "ostrel: an account's host is not a plain host name; it is left out of the ssh files");
            continue;
        }
        entries.push_back({account.id, {account.label, account.host, *account.publicKey}});
    }
    return entries;
}

std::vector<std::string> AccountsService::plannedAliases() const
{
    std::vector<git::SshAccount> accounts;
    for (const auto& entry : sshEntries())
        accounts.push_back(entry.account);
    return git::SshAliases::aliases(accounts);
}

std::string AccountsService::aliasOf(const data::AccountRow& account) const
{
    const auto entries = sshEntries();
    std::vector<git::SshAccount> accounts;
    for (const auto& entry : entries)
        accounts.push_back(entry.account);
    const auto names = git::SshAliases::aliases(accounts);
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == account.id)
            return names[i];
    return git::SshAliases::alias({account.label, account.host, account.publicKey.value_or("")});
}

std::vector<std::string> AccountsService::gitHosts() const
{
    std::set<std::string> hosts;
    {
        std::lock_guard guard(m_lock);
        for (const auto& claim : m_claims)
            hosts.insert(platform::Text::lowercased(claim.host));
    }
    return {hosts.begin(), hosts.end()};
}

} // namespace ostrel::core
