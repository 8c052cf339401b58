#pragma once
// Lets git and ssh in the person's own terminals use the saved accounts while a session is
// signed in: the SSH agent serves the accounts' keys, the git credential bridge answers
// with their tokens, and on request the per-account ssh aliases, git's global helper per
// https host and one repository's author are written. Secrets stay in memory only, are
// rebuilt from the vault on every change and wiped on stop(). A process an AI tool's shell
// started is told apart by its user namespace and gets a secret only on the person's yes. The
// lock guards the running flag, the two servers, the four collections, the gate and the open
// questions; git runs, file edits and server starts
// happen outside it. Git runs block: callers run them off the main thread.

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/AccountRow.h"
#include "OstrelGit/GitCredential.h"
#include "OstrelGit/OpenSshKeys.h"
#include "OstrelGit/SshAliases.h"
#include "OstrelPlatform/Error.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OstrelGit/SshAgentServer.h"

namespace ostrel::core {

class Workspace;

class AccountsService : public std::enable_shared_from_this<AccountsService> {
public:
    class HelperPathProblem : public ostrel::Error {
    public:
        HelperPathProblem()
            : Error("Ostrel is installed in a folder whose name contains a quote, which git can't run.")
        {
        }
    };

    struct GitResult {
        bool ok = false;
        std::string output;
    };

    // One use of a saved secret by a process an AI tool's shell started, put to the person.
    struct AiUse {
        std::string tool;       // the AI tool's name, as the question and the audit give it
        std::string key;        // what a yes is remembered under
        std::string title;
        std::string message;
    };
    // How the AI tools' feature tells an AI tool's processes apart and asks about them. Such a
    // process runs in a user namespace an AI tool's shell was fenced in (or one nested in it);
    // one in any namespace but Ostrel's own that no tool's shell made gets nothing.
    struct AiGate {
        // The tool whose shell made one of the namespaces (innermost first), if any.
        std::function<std::optional<std::string>(const std::vector<uint64_t>& namespaces)> toolOf;
        // Asks the person, on the connection's thread; true once they allowed it.
        std::function<bool(const AiUse& use, const platform::CancelToken& stopping)> ask;
    };

    // None takes the default: ~/.ssh, UnixSocket::defaultFolder(), this executable's path.
    static std::shared_ptr<AccountsService> create(std::shared_ptr<Workspace> workspace,
                                                   std::optional<std::string> sshDir = std::nullopt,
                                                   std::optional<std::string> socketFolder = std::nullopt,
                                                   std::optional<std::string> executablePath = std::nullopt);
    ~AccountsService();
    AccountsService(const AccountsService&) = delete;
    AccountsService& operator=(const AccountsService&) = delete;

    // Added to every git run's environment (the demo points git at a throwaway config).
    std::map<std::string, std::string> gitEnvironment;
    // Called at the end of start(), of every refresh() that runs, and of stop().
    std::function<void()> changed;
    std::optional<std::string> agentError;
    std::optional<std::string> credentialError;
    std::vector<std::string> unsupportedKeys;

    void start();
    void stop();
    void refresh();
    // Any thread, any time.
    void setAiGate(AiGate gate);
    // The person's own processes are answered at once; an AI tool's only on the person's yes.
    std::optional<git::GitCredentialAnswer> resolve(const git::GitCredentialRequest& request,
                                                    const git::GitCredentialBridge::Caller& caller);

    bool isRunning() const;
    bool agentRunning() const;
    size_t keyCount() const;
    const std::string& sshDir() const { return m_sshDir; }
    const std::string& socketFolder() const { return m_socketFolder; }
    std::string agentSocketPath() const;
    std::string credentialSocketPath() const;

    bool sshFilesInstalled() const;
    std::vector<std::string> plannedAliases() const;
    // The alias the ssh files give this account (unique among them); the plain alias for an
    // account that is not in the files.
    std::string aliasOf(const data::AccountRow& account) const;
    void installSshFiles();
    void removeSshFiles();

    std::vector<std::string> gitHosts() const;
    std::vector<std::string> gitInstallCommands(const std::string& host) const;
    std::set<std::string> installedGitHosts(const std::vector<std::string>& hosts) const;
    std::optional<std::string> installGit(const std::string& host) const;
    void removeGit(const std::string& host) const;
    GitResult useInRepository(const data::AccountRow& account, const std::string& folder) const;

    // git through /usr/bin/env in a process group of its own, stopped after 20 seconds.
    static GitResult runGit(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment);
    static constexpr const char* gitMissing =
        "Git isn't installed or didn't answer. Install Git first (for example with your system's package manager).";

private:
    AccountsService(std::shared_ptr<Workspace> workspace, std::string sshDir, std::string socketFolder,
                    std::string executablePath);

    struct Entry {
        std::string label, username, token;
    };
    struct SshEntry {
        data::Guid id;
        git::SshAccount account;
    };
    // Who a process at the other end of the git helper's or the agent's socket is.
    struct Asker {
        enum class Kind : uint8_t { Person, Tool, Unknown };
        Kind kind = Kind::Unknown;
        std::string tool;
    };
    Asker classify(const git::UnixSocket::Peer& peer) const;
    // The person's answer for a tool's process; one question per tool at a time, so a flood of
    // requests neither piles questions up nor holds the person's own git.
    bool askFor(const Asker& asker, AiUse use, const platform::CancelToken& stopping);
    std::vector<git::Ed25519Key> agentKeys(const git::SshAgentServer::Connection& connection) const;
    bool maySign(const git::Ed25519Key& key, const git::SshAgentServer::Connection& connection);
    std::vector<SshEntry> sshEntries() const;
    void writeFiles();
    std::string helperCommand() const;
    GitResult git(const std::vector<std::string>& arguments) const;
    void auditUse(std::string target, data::JSONValue detail);

    std::shared_ptr<Workspace> m_ws;
    std::string m_sshDir;
    std::string m_socketFolder;
    std::string m_executablePath;

    mutable std::mutex m_lock;   // guards the members below
    std::shared_ptr<git::SshAgentServer> m_agent;
    std::shared_ptr<git::GitCredentialBridge::Server> m_credentialServer;
    bool m_running = false;
    std::vector<git::Ed25519Key> m_keys;
    std::vector<git::AccountClaim> m_claims;
    std::map<std::string, Entry> m_tokens;
    std::map<data::Guid, AccountSecret> m_secrets;
    std::map<std::string, std::string> m_keyLabels;    // account label by key fingerprint
    AiGate m_aiGate;
    std::set<std::string> m_asking;     // the tools with a question open
};

} // namespace ostrel::core
