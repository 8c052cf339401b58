#pragma once
// A real OpenSSH server on a free loopback port for tests that need an SSH peer. Each server
// has its own temporary folder with fresh host keys (Ed25519, ECDSA, RSA), a config checked
// with `sshd -t`, client keys listed in its authorized_keys, and its log, which failure
// messages can quote. Password and keyboard-interactive sign-in go through PAM for a non-root
// test account that is created (once per machine, under a lock) when the tests run as root;
// without root there is no such account and the server only takes keys of the current user.
//
// shared() is one server per test executable, started on first use; tests that change the
// server's setup or kill it make their own. The server is stopped by its process id.

#include "testsupport/ChildProcess.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testsupport {

enum class SshKeyKind { Ed25519, Ecdsa, Rsa };

// The test account's name and password (nothing without root).
struct SshTestAccount {
    std::string user;
    std::optional<std::string> password;
};
const SshTestAccount& sshTestAccount();
// An account of its own whose login shell is `shell`, made once per machine as the test account
// is; nothing without root or without that shell. A server lets it in with "AllowUsers <user>"
// among its extra lines, and its client keys sign it in.
std::optional<SshTestAccount> accountWithShell(const std::string& name, const std::string& shell);

// What a test needs of any SSH server fixture, so one test can run against each kind.
class SshServer {
public:
    virtual ~SshServer() = default;
    virtual std::string name() const = 0;
    std::string host() const { return "127.0.0.1"; }
    virtual int port() const = 0;
    const std::string& user() const { return sshTestAccount().user; }
    // Empty when the tests do not run as root, so password tests skip.
    const std::optional<std::string>& password() const { return sshTestAccount().password; }
    // A private key (no passphrase) whose public half is authorised; readable by the tests.
    virtual std::string clientKeyPath(SshKeyKind kind) const = 0;
    virtual std::string log() const = 0;
    // The last `bytes` of the log, for a failure message.
    std::string logTail(size_t bytes = 3000) const;
};

struct SshdConfig {
    bool password = true;
    bool keyboardInteractive = true;
    bool publicKey = true;
    bool sftp = true;                       // false: no SFTP subsystem, commands only
    std::vector<SshKeyKind> hostKeys{SshKeyKind::Ed25519, SshKeyKind::Ecdsa, SshKeyKind::Rsa};
    // This machine's own host keys (/etc/ssh/ssh_host_*_key) in place of fresh ones, so the
    // server is this machine's to a client that knows them; only root can read them.
    bool machineHostKeys = false;
    // 0: a free port. Otherwise this one, as a server restarted in place of one that stopped.
    int port = 0;
    std::vector<std::string> extraLines;    // appended to sshd_config as they stand
    std::vector<std::string> authorizedKeys; // further public key lines to accept
};

class Sshd : public SshServer {
public:
    explicit Sshd(SshdConfig config = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    static Sshd& shared();

    std::string name() const override { return "OpenSSH"; }
    int port() const override { return m_port; }
    std::string clientKeyPath(SshKeyKind kind) const override;
    // A further authorised key, encrypted with `passphrase`.
    std::string encryptedClientKeyPath() const;
    static constexpr const char* EncryptedKeyPassphrase = "fixture passphrase";

    // `ssh-keygen -lf` of the host key of that SSH key type name ("ssh-ed25519",
    // "ecdsa-sha2-nistp256", "ssh-rsa"), without the "SHA256:" prefix; empty when unknown.
    std::string hostKeyFingerprint(const std::string& keyType) const;
    // A known_hosts line set for this server, for OpenSSH's own client.
    std::string knownHostsPath() const;
    // The public halves of its host keys, one file each (OpenSSH's .pub form).
    std::vector<std::string> hostPublicKeyPaths() const;
    // Whether this machine's own host keys can be given to a server (machineHostKeys).
    static bool machineHostKeysReadable();

    std::string log() const override;
    pid_t pid() const;
    // SIGKILL to the listener and every session process it started.
    void kill();
    // `signal` to every session process the listener started (SIGSTOP: the connections stay
    // open but nothing answers; SIGCONT brings them back). The listener itself is left alone.
    void signalSessions(int signal);
    // Whether the foreground program of the terminal that a session opened last waits in a
    // read of it. A program that prints its prompt and then reads (sudo does) notes a Ctrl+C
    // that comes in between and reads on regardless; a test that interrupts it waits for this.
    // Needs root (it reads the session processes' /proc entries).
    bool newestTerminalIsRead() const;

private:
    void start(const SshdConfig& config);

    std::string m_folder;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
};

// Accounts of their own for sudo tests (made once per machine, as the test account is, when
// the tests run as root and sudo is installed) and the sudo rules that give them their kinds:
// one that sudo asks for its password (but for "id -u"), one with NOPASSWD, one sudo does not
// allow. The rules are a drop-in under /etc/sudoers.d, checked with `visudo -c` before it is
// put in place and removed when this goes. A server for them lists them in its AllowUsers (serverLines()).
class SudoAccounts {
public:
    struct Account {
        std::string user;
        std::string password;
    };
    // Root, /usr/bin/sudo and visudo are here; without them the tests skip.
    static bool available();
    SudoAccounts();
    ~SudoAccounts();
    SudoAccounts(const SudoAccounts&) = delete;
    SudoAccounts& operator=(const SudoAccounts&) = delete;

    const Account& asksPassword() const { return m_accounts[0]; }
    const Account& noPassword() const { return m_accounts[1]; }
    const Account& notAllowed() const { return m_accounts[2]; }
    std::vector<std::string> serverLines() const;

private:
    std::vector<Account> m_accounts;
    std::string m_dropIn;
};

// An ssh-agent of the test's own, holding the given keys; SSH_AUTH_SOCK points to it while it
// lives (and is restored afterwards).
class SshAgent {
public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    void add(const std::string& keyPath);
    const std::string& socketPath() const { return m_socket; }

private:
    std::string m_folder;
    std::string m_socket;
    std::optional<std::string> m_savedSocket;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace ostrel::testsupport
