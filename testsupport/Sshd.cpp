#include "testsupport/Sshd.h"

#include "testsupport/Command.h"
#include "testsupport/SshFixtureSupport.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::testsupport {

namespace fs = std::filesystem;

namespace fixture {

constexpr const char* AccountName = "ostreltest";
constexpr const char* AccountPasswordPath = "/var/lib/ostrel-tests/ssh-password";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, mode);
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + path);
}

std::string randomPassword()
{
    std::array<unsigned char, 18> bytes{};
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += Digits[b >> 4];
        text += Digits[b & 15];
    }
    return text;
}

void mustRun(const std::string& commandLine)
{
    const auto result = runCommand(commandLine + " 2>&1");
    if (result.exitCode != 0)
        throw std::runtime_error("fixture command failed: " + commandLine + ": " + result.output);
}

// Creates the account and its password once per machine; every later call reads them back.
SshTestAccount prepareRootAccount()
{
    fs::create_directories(AccountStateFolder);
    ::chmod(AccountStateFolder, 0700);
    const int lock = ::open(AccountLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the test account state");
    SshTestAccount account{AccountName, std::nullopt};
    try {
        const bool exists = ::getpwnam(AccountName) != nullptr;
        if (!exists)
            mustRun(std::string("useradd --create-home --shell /bin/sh ") + AccountName);
        std::string password = readFile(AccountPasswordPath);
        if (!exists || password.empty()) {
            password = randomPassword();
            mustRun("printf '%s:%s\\n' " + shellQuote(AccountName) + " " + shellQuote(password) +
                    " | chpasswd");
            writeFile(AccountPasswordPath, password, 0600);
        }
        account.password = password;
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
    return account;
}

// A local account with a password and that login shell, made once per machine under the
// account lock.
SshTestAccount preparedAccount(const std::string& name, const std::string& shell = "/bin/sh")
{
    fs::create_directories(AccountStateFolder);
    ::chmod(AccountStateFolder, 0700);
    const std::string passwordPath = std::string(AccountStateFolder) + "/" + name + "-password";
    const int lock = ::open(AccountLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the test account state");
    SshTestAccount account{name, std::nullopt};
    try {
        const struct passwd* entry = ::getpwnam(name.c_str());
        const bool exists = entry != nullptr;
        if (!exists)
            mustRun("useradd --create-home --shell " + shellQuote(shell) + " " + shellQuote(name));
        else if (shell != entry->pw_shell)
            mustRun("usermod --shell " + shellQuote(shell) + " " + shellQuote(name));
        std::string password = readFile(passwordPath);
        if (!exists || password.empty()) {
            password = randomPassword();
            mustRun("printf '%s:%s\\n' " + shellQuote(name) + " " + shellQuote(password) + " | chpasswd");
            writeFile(passwordPath, password, 0600);
        }
        account.password = password;
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
    return account;
}

std::string keyTypeName(SshKeyKind kind)
{
    switch (kind) {
    case SshKeyKind::Ed25519: return "ed25519";
    case SshKeyKind::Ecdsa: return "ecdsa";
    case SshKeyKind::Rsa: return "rsa";
    }
    return "ed25519";
}

std::string keygenArguments(SshKeyKind kind)
{
    switch (kind) {
    case SshKeyKind::Ed25519: return "-t ed25519";
    case SshKeyKind::Ecdsa: return "-t ecdsa -b 256";
    case SshKeyKind::Rsa: return "-t rsa -b 2048";
    }
    return "-t ed25519";
}

void generateKey(SshKeyKind kind, const std::string& path, const std::string& passphrase)
{
    mustRun("ssh-keygen -q " + keygenArguments(kind) + " -N " + shellQuote(passphrase) +
            " -C fixture -f " + shellQuote(path));
}

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace fixture

using namespace fixture;

std::optional<SshTestAccount> accountWithShell(const std::string& name, const std::string& shell)
{
    if (::geteuid() != 0 || !fs::exists(shell))
        return std::nullopt;
    return preparedAccount(name, shell);
}

std::string SshServer::logTail(size_t bytes) const
{
    const std::string text = log();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

const SshTestAccount& sshTestAccount()
{
    static const SshTestAccount account = [] {
        if (::geteuid() == 0)
            return prepareRootAccount();
        const passwd* entry = ::getpwuid(::getuid());
        return SshTestAccount{entry ? entry->pw_name : "", std::nullopt};
    }();
    return account;
}

Sshd::Sshd(SshdConfig config)
{
    std::string folder = (fs::temp_directory_path() / "ostrel-sshd-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for sshd");
    m_folder = folder;
    // sshd reads authorized_keys as the signing-in user, so the folder must be traversable.
    ::chmod(m_folder.c_str(), 0755);
    try {
        start(config);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
        throw;
    }
}

void Sshd::start(const SshdConfig& config)
{
    const SshTestAccount& account = sshTestAccount();
    const bool root = ::geteuid() == 0;
    if (root)
        fs::create_directories("/run/sshd");    // Debian's sshd refuses to start without it

    std::string authorized;
    for (SshKeyKind kind : {SshKeyKind::Ed25519, SshKeyKind::Ecdsa, SshKeyKind::Rsa}) {
        generateKey(kind, clientKeyPath(kind));
        authorized += readFile(clientKeyPath(kind) + ".pub");
    }
    generateKey(SshKeyKind::Ed25519, encryptedClientKeyPath(), EncryptedKeyPassphrase);
    authorized += readFile(encryptedClientKeyPath() + ".pub");
    for (const auto& line : config.authorizedKeys)
        authorized += line + "\n";
    writeFile(m_folder + "/authorized_keys", authorized, 0644);

    std::string hostKeyLines;
    for (SshKeyKind kind : config.hostKeys) {
        const std::string path = m_folder + "/host_" + keyTypeName(kind);
        if (config.machineHostKeys) {
            const std::string own = "/etc/ssh/ssh_host_" + keyTypeName(kind) + "_key";
            if (!fs::exists(own))
                continue;
            fs::copy_file(own + ".pub", path + ".pub");
            hostKeyLines += "HostKey " + own + "\n";
            continue;
        }
        generateKey(kind, path);
        hostKeyLines += "HostKey " + path + "\n";
    }
    const auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    const std::string configPath = m_folder + "/sshd_config";
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = config.port != 0 ? config.port : freeLoopbackPort();
        std::string text = "Port " + std::to_string(m_port) + "\nListenAddress 127.0.0.1\n" +
                           hostKeyLines + "PidFile none\nAuthorizedKeysFile " + m_folder +
                           "/authorized_keys\nStrictModes no\n";
        text += std::string("UsePAM ") + yesNo(root) + "\n";
        text += std::string("PasswordAuthentication ") + yesNo(config.password && root) + "\n";
        text += std::string("KbdInteractiveAuthentication ") +
                yesNo(config.keyboardInteractive && root) + "\n";
        text += std::string("PubkeyAuthentication ") + yesNo(config.publicKey) + "\n";
        text += "AllowUsers " + account.user + "\n";
        text += "LogLevel DEBUG1\nMaxStartups 200\nMaxSessions 100\nMaxAuthTries 20\n"
                "UseDNS no\nPrintMotd no\nPrintLastLog no\n";
        if (config.sftp)
            text += "Subsystem sftp internal-sftp\n";
        for (const auto& line : config.extraLines)
            text += line + "\n";
        writeFile(configPath, text, 0644);
        mustRun("/usr/sbin/sshd -t -f " + shellQuote(configPath));

        m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", configPath});
        const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(m_port);
        const auto seen = m_process->waitForLog(
            [&](const std::string& log) {
                return log.find(ready) != std::string::npos || log.find("Bind to port") != std::string::npos ||
                       log.find("fatal") != std::string::npos;
            },
            std::chrono::seconds(10));
        if (seen && seen->find(ready) != std::string::npos)
            return;
        const std::string log = m_process->log();
        m_process.reset();
        // Another process may have taken the port between our probe and sshd's bind; a port
        // asked for may still be held for a moment by the server it replaces.
        if (log.find("Bind to port") == std::string::npos)
            throw std::runtime_error("sshd did not start: " + log);
        if (config.port != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("sshd found no free port");
}

Sshd::~Sshd()
{
    m_process.reset();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

Sshd& Sshd::shared()
{
    static Sshd server;
    return server;
}

std::string Sshd::clientKeyPath(SshKeyKind kind) const
{
    return m_folder + "/client_" + keyTypeName(kind);
}

std::string Sshd::encryptedClientKeyPath() const
{
    return m_folder + "/client_encrypted";
}

std::string Sshd::hostKeyFingerprint(const std::string& keyType) const
{
    std::string kind;
    if (keyType == "ssh-ed25519")
        kind = "ed25519";
    else if (keyType.rfind("ecdsa-sha2-", 0) == 0)
        kind = "ecdsa";
    else if (keyType == "ssh-rsa")
        kind = "rsa";
    const std::string path = m_folder + "/host_" + kind + ".pub";
    if (kind.empty() || !fs::exists(path))
        return {};
    // "256 SHA256:<base64> fixture (ED25519)"
    const auto result = runCommand("ssh-keygen -l -E sha256 -f " + shellQuote(path));
    const auto start = result.output.find("SHA256:");
    if (start == std::string::npos)
        return {};
    const auto end = result.output.find(' ', start);
    return result.output.substr(start + 7, end - start - 7);
}

bool Sshd::machineHostKeysReadable()
{
    return ::access("/etc/ssh/ssh_host_ed25519_key", R_OK) == 0;
}

std::vector<std::string> Sshd::hostPublicKeyPaths() const
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(m_folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("host_", 0) == 0 && entry.path().extension() == ".pub")
            paths.push_back(entry.path().string());
    }
    return paths;
}

std::string Sshd::knownHostsPath() const
{
    const std::string path = m_folder + "/known_hosts";
    if (!fs::exists(path)) {
        std::string text;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("host_", 0) == 0 && entry.path().extension() == ".pub")
                text += "[127.0.0.1]:" + std::to_string(m_port) + " " + readFile(entry.path());
        }
        writeFile(path, text, 0644);
    }
    return path;
}

std::string Sshd::log() const
{
    return m_process ? m_process->log() : std::string();
}

pid_t Sshd::pid() const
{
    return m_process ? m_process->pid() : -1;
}

namespace fixture {

// The processes whose parent is `parent`, read from /proc.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so read after its last ")".
        const std::string stat = readFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

void killTree(pid_t pid)
{
    ::kill(pid, SIGSTOP);   // so it starts no further children meanwhile
    for (pid_t child : childrenOf(pid))
        killTree(child);
    ::kill(pid, SIGKILL);
}

} // namespace fixture

void Sshd::kill()
{
    // Each connection's sshd starts a session of its own, so the group does not reach it:
    // the listener and its descendants are ended one by one, by their ids.
    if (m_process && m_process->pid() > 0)
        killTree(m_process->pid());
}

void Sshd::signalSessions(int signal)
{
    if (!m_process || m_process->pid() <= 0)
        return;
    std::vector<pid_t> pending = childrenOf(m_process->pid());
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        for (pid_t child : childrenOf(pid))
            pending.push_back(child);
        ::kill(pid, signal);
    }
}

namespace {

// The fields of /proc/PID/stat that tell a process's place on its terminal.
struct ProcessState {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    long terminal = 0;
    pid_t foregroundGroup = 0;
    unsigned long long started = 0;
};

std::vector<ProcessState> allProcesses()
{
    std::vector<ProcessState> processes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = fixture::readFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After "pid (comm)": state ppid pgrp session tty_nr tpgid, then 13 more before starttime.
        std::istringstream rest(stat.substr(close + 1));
        ProcessState p;
        std::string state, skipped;
        long session = 0;
        rest >> state >> p.parent >> p.group >> session >> p.terminal >> p.foregroundGroup;
        for (int i = 0; i < 13; ++i)
            rest >> skipped;
        rest >> p.started;
        if (!rest)
            continue;
        p.pid = static_cast<pid_t>(std::stol(name));
        processes.push_back(p);
    }
    return processes;
}

// Whether the process is blocked in read(2) on a terminal.
bool readsATerminal(pid_t pid)
{
    std::istringstream call(fixture::readFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string fd;
    if (!(call >> number >> fd) || number != SYS_read)
        return false;
    std::error_code error;
    const std::string target =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(std::stol(fd, nullptr, 16)), error)
            .string();
    return !error && (target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0);
}

} // namespace

bool Sshd::newestTerminalIsRead() const
{
    if (!m_process || m_process->pid() <= 0)
        return false;
    const std::vector<ProcessState> processes = allProcesses();
    std::vector<const ProcessState*> sessions;
    std::vector<pid_t> pending{m_process->pid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (const auto& p : processes)
            if (p.parent == parent) {
                sessions.push_back(&p);
                pending.push_back(p.pid);
            }
    }
    const ProcessState* newest = nullptr;
    for (const auto* p : sessions)
        if (p->terminal != 0 && (!newest || std::pair(p->started, p->pid) > std::pair(newest->started, newest->pid)))
            newest = p;
    if (!newest)
        return false;
    for (const auto* p : sessions)
        if (p->terminal == newest->terminal && p->group == p->foregroundGroup && readsATerminal(p->pid))
            return true;
    return false;
}

SshAgent::SshAgent()
{
    std::string folder = (fs::temp_directory_path() / "ostrel-agent-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for ssh-agent");
    m_folder = folder;
    m_socket = m_folder + "/agent.sock";
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", m_socket});
    const auto ready = m_process->waitForLog(
        [&](const std::string&) { return fs::exists(m_socket); }, std::chrono::seconds(10));
    if (!ready)
        throw std::runtime_error("ssh-agent did not start: " + m_process->log());
    if (const char* saved = std::getenv("SSH_AUTH_SOCK"))
        m_savedSocket = saved;
    ::setenv("SSH_AUTH_SOCK", m_socket.c_str(), 1);
}

SshAgent::~SshAgent()
{
    if (m_savedSocket)
        ::setenv("SSH_AUTH_SOCK", m_savedSocket->c_str(), 1);
    else
        ::unsetenv("SSH_AUTH_SOCK");
    m_process.reset();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

void SshAgent::add(const std::string& keyPath)
{
    mustRun("SSH_AUTH_SOCK=" + shellQuote(m_socket) + " ssh-add -q " + shellQuote(keyPath));
}

bool SudoAccounts::available()
{
    return ::geteuid() == 0 && ::access("/usr/bin/sudo", X_OK) == 0 && ::access("/usr/sbin/visudo", X_OK) == 0;
}

SudoAccounts::SudoAccounts()
{
    if (!available())
        throw std::runtime_error("sudo accounts need root and sudo");
    // bash, as most accounts have: sshd's commands run through it, and it reads ~/.bashrc first.
    for (const char* name : {"ostrelsudoask", "ostrelsudofree", "ostrelsudonone"}) {
        const auto made = preparedAccount(name, "/bin/bash");
        m_accounts.push_back({made.user, made.password.value_or("")});
    }
    // Named per process: test programs running at once each keep their own file, with the
    // same rules. A name without a dot, which sudo would skip. A file left by a program that
    // was killed before it could remove its own goes now.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/etc/sudoers.d", ignored)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "ostrel-tests-";
        if (name.rfind(prefix, 0) != 0)
            continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            fs::remove(entry.path(), ignored);
    }
    static int serial = 0;
    m_dropIn = "/etc/sudoers.d/ostrel-tests-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    // The account that sudo asks is let run exactly one command without a password, as a
    // person allows one command to AI tools.
    const std::string rules = asksPassword().user + " ALL=(ALL:ALL) ALL\n" + asksPassword().user
        + " ALL=(root) NOPASSWD: /usr/bin/id -u\n" + noPassword().user + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
    const std::string staged = std::string(AccountStateFolder) + "/sudoers-" + std::to_string(::getpid()) + "-"
        + std::to_string(serial);
    writeFile(staged, rules, 0440);
    try {
        mustRun("/usr/sbin/visudo -c -q -f " + shellQuote(staged));
    } catch (...) {
        ::unlink(staged.c_str());
        throw;
    }
    if (::rename(staged.c_str(), m_dropIn.c_str()) != 0) {
        ::unlink(staged.c_str());
        throw std::runtime_error("cannot place " + m_dropIn);
    }
    mustRun("/usr/sbin/visudo -c -q");
}

SudoAccounts::~SudoAccounts()
{
    ::unlink(m_dropIn.c_str());
}

std::vector<std::string> SudoAccounts::serverLines() const
{
    std::string line = "AllowUsers";
    for (const auto& account : m_accounts)
        line += " " + account.user;
    return {line};
}

} // namespace ostrel::testsupport
