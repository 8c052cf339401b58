#include "OstrelAppCore/Accounts/AccountsService.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/SshAgentServer.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/UserNamespaces.h"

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

    auto agent = std::make_shared<git::SshAgentServer>(agentSocketPath(), [weak](const git::SshAgentServer::Connection& connection) {
        const auto self = weak.lock();
        return self ? self->agentKeys(connection) : std::vector<git::Ed25519Key>();
    });
    agent->setMaySign([weak](const git::Ed25519Key& key, const git::SshAgentServer::Connection& connection) {
        const auto self = weak.lock();
        return self && self->maySign(key, connection);
    });
    agent->setSigned([weak](const std::string& fingerprint, const git::SshAgentServer::Connection& connection) {
        const auto self = weak.lock();
        if (!self)
            return;
        const Asker asker = self->classify(connection.peer);
        data::JSONValue detail = data::JSONValue::obj({{"via", "ostrel agent"}});
        if (asker.kind != Asker::Kind::Person)
            detail = data::JSONValue::obj({{"via", "ai tool"}, {"agent", asker.tool}, {"helper", "ostrel agent"}});
        platform::MainQueue::post([weak, fingerprint, detail] {
            if (auto held = weak.lock())
                held->auditUse("SSH key " + fingerprint, detail);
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
        auto server = git::GitCredentialBridge::serve(
            credentialSocketPath(), [weak](const git::GitCredentialRequest& r, const git::GitCredentialBridge::Caller& caller) {
                const auto self = weak.lock();
                return self ? self->resolve(r, caller) : std::nullopt;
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
    std::map<std::string, std::string> labels;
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
            if (auto key = git::OpenSshKeys::parse(*secret->privateKey)) {
                labels[git::OpenSshKeys::fingerprint(key->blob())] = account.label;
                keys.push_back(std::move(*key));
            }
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
        std::swap(m_keyLabels, labels);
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

std::optional<git::GitCredentialAnswer> AccountsService::resolve(const git::GitCredentialRequest& request,
                                                                 const git::GitCredentialBridge::Caller& caller)
{
    std::optional<Entry> entry;
    std::string id;
    {
        std::lock_guard guard(m_lock);
        const auto chosen = git::CredentialRules::choose(m_claims, request);
        if (!chosen)
            return std::nullopt;
        const auto found = m_tokens.find(*chosen);
        if (found == m_tokens.end())
            return std::nullopt;
        id = *chosen;
        entry = found->second;
    }
    const auto forget = [&] { wipe(entry->token); };
    const Asker asker = classify(caller.peer);
    data::JSONValue detail = data::JSONValue::obj({{"host", request.host}, {"via", "git"}});
    if (asker.kind != Asker::Kind::Person) {
        if (asker.kind == Asker::Kind::Tool && caller.asking)
            caller.asking();
        const AiUse use{asker.tool, "git:" + asker.tool + ":" + id, "Let " + asker.tool + " use the " + entry->label + " login?",
                        "A program in a shell " + asker.tool + " opened on this computer (or one it started there) asked "
                        "Ostrel's git helper for the token of " + entry->label + ", for " + request.host
                        + ". If you allow it, that program gets the token itself and can use it as it likes."};
        if (!askFor(asker, use, caller.stopping)) {
            forget();
            return std::nullopt;
        }
        detail = data::JSONValue::obj({{"host", request.host}, {"via", "ai tool"}, {"agent", asker.tool}, {"helper", "git"}});
    }
    platform::MainQueue::post([weak = weak_from_this(), label = entry->label, detail] {
        if (auto self = weak.lock())
            self->auditUse(label, detail);
    });
    git::GitCredentialAnswer answer{entry->username.empty() ? "git" : entry->username, entry->token};
    forget();
    return answer;
}

void AccountsService::setAiGate(AiGate gate)
{
    std::lock_guard guard(m_lock);
    m_aiGate = std::move(gate);
}

AccountsService::Asker AccountsService::classify(const git::UnixSocket::Peer& peer) const
{
    using Kind = Asker::Kind;
    const auto pid = peer.pid();
    const auto chain = pid ? platform::UserNamespaces::chainOf(*pid) : std::nullopt;
    // Read by number: the number must still name the process that connected.
    if (!chain || !peer.stillThere())
        return {Kind::Unknown, "an AI tool"};
    if (chain->empty())
        return {Kind::Person, {}};
    std::function<std::optional<std::string>(const std::vector<uint64_t>&)> toolOf;
    {
        std::lock_guard guard(m_lock);
        toolOf = m_aiGate.toolOf;
    }
    const auto tool = toolOf ? toolOf(*chain) : std::nullopt;
    if (!tool)
        return {Kind::Unknown, "an AI tool"};
    return {Kind::Tool, *tool};
}

bool AccountsService::askFor(const Asker& asker, AiUse use, const platform::CancelToken& stopping)
{
    if (asker.kind != Asker::Kind::Tool)
        return false;
    std::function<bool(const AiUse&, const platform::CancelToken&)> ask;
    {
        std::lock_guard guard(m_lock);
        if (!m_aiGate.ask || !m_asking.insert(asker.tool).second)
            return false;
        ask = m_aiGate.ask;
    }
    bool allowed = false;
    try {
        allowed = ask(use, stopping);
    } catch (const std::exception&) {
        allowed = false;
    }
    std::lock_guard guard(m_lock);
    m_asking.erase(asker.tool);
    return allowed && m_running;
}

std::vector<git::Ed25519Key> AccountsService::agentKeys(const git::SshAgentServer::Connection& connection) const
{
    // A process no tool's shell can be named for learns nothing, not even which keys there are.
    if (classify(connection.peer).kind == Asker::Kind::Unknown)
        return {};
    std::lock_guard guard(m_lock);
    return m_keys;
}

bool AccountsService::maySign(const git::Ed25519Key& key, const git::SshAgentServer::Connection& connection)
{
    const Asker asker = classify(connection.peer);
    if (asker.kind == Asker::Kind::Person)
        return true;
    const std::string fingerprint = git::OpenSshKeys::fingerprint(key.blob());
    std::string label;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_keyLabels.find(fingerprint);
        label = found != m_keyLabels.end() ? found->second : fingerprint;
    }
    return askFor(asker,
                  {asker.tool, "agent:" + asker.tool + ":" + fingerprint,
                   "Let " + asker.tool + " sign in with the SSH key of " + label + "?",
                   "A program in a shell " + asker.tool + " opened on this computer (or one it started there) asked "
                   "Ostrel's SSH agent to sign with this key, as ssh does to log in to a server. If you allow it, that "
                   "program can log in wherever the key is accepted; the key itself stays in Ostrel."},
                  connection.stopping);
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
