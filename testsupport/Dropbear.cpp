#include "testsupport/Dropbear.h"

#include "testsupport/Command.h"
#include "testsupport/SshFixtureSupport.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::testsupport {

namespace fs = std::filesystem;
using namespace fixture;

namespace {

constexpr const char* DropbearPath = "/usr/sbin/dropbear";
constexpr const char* ClientKeyFolder = "/var/lib/ostrel-tests/dropbear";
constexpr SshKeyKind ClientKinds[] = {SshKeyKind::Ed25519, SshKeyKind::Ecdsa, SshKeyKind::Rsa};

std::string clientKey(SshKeyKind kind)
{
    return std::string(ClientKeyFolder) + "/client_" + keyTypeName(kind);
}

std::string dropbearKeyArguments(SshKeyKind kind)
{
    switch (kind) {
    case SshKeyKind::Ed25519: return "-t ed25519";
    case SshKeyKind::Ecdsa: return "-t ecdsa -s 256";
    case SshKeyKind::Rsa: return "-t rsa -s 2048";
    }
    return "-t ed25519";
}

// Makes the machine's client keys once and makes sure the account's authorized_keys lists
// them, under the account lock that every test process takes.
void prepareClientKeys()
{
    const passwd* account = ::getpwnam(sshTestAccount().user.c_str());
    if (!account)
        throw std::runtime_error("the test account is missing");
    const int lock = ::open(AccountLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the test account state");
    try {
        fs::create_directories(ClientKeyFolder);
        ::chmod(ClientKeyFolder, 0700);
        const fs::path sshFolder = fs::path(account->pw_dir) / ".ssh";
        fs::create_directories(sshFolder);
        if (::chown(sshFolder.c_str(), account->pw_uid, account->pw_gid) != 0)
            throw std::runtime_error("cannot give " + sshFolder.string() + " to the test account");
        ::chmod(sshFolder.c_str(), 0700);
        const std::string authorizedPath = (sshFolder / "authorized_keys").string();
        const std::string before = fs::exists(authorizedPath) ? readFile(authorizedPath) : std::string();
        std::string authorized = before;
        for (SshKeyKind kind : ClientKinds) {
            if (!fs::exists(clientKey(kind)))
                generateKey(kind, clientKey(kind));
            const std::string line = readFile(clientKey(kind) + ".pub");
            if (authorized.find(line) == std::string::npos)
                authorized += line;
        }
        // Servers of other test processes read the file while they sign that account in, and
        // take no lock: it is replaced whole by rename, and only when a key was missing.
        if (authorized != before || !fs::exists(authorizedPath)) {
            const std::string staged = authorizedPath + ".new-" + std::to_string(::getpid());
            writeFile(staged, authorized, 0600);
            if (::chown(staged.c_str(), account->pw_uid, account->pw_gid) != 0
                || ::rename(staged.c_str(), authorizedPath.c_str()) != 0) {
                ::unlink(staged.c_str());
                throw std::runtime_error("cannot place " + authorizedPath);
            }
        }
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
}

} // namespace

bool Dropbear::available()
{
    return ::geteuid() == 0 && ::access(DropbearPath, X_OK) == 0;
}

Dropbear::Dropbear(DropbearConfig config)
{
    if (!available())
        throw std::runtime_error("Dropbear runs only as root with " + std::string(DropbearPath) + " installed");
    std::string folder = (fs::temp_directory_path() / "ostrel-dropbear-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for dropbear");
    m_folder = folder;
    try {
        start(config);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
        throw;
    }
}

void Dropbear::start(const DropbearConfig& config)
{
    prepareClientKeys();
    std::vector<std::string> hostKeyArguments;
    for (SshKeyKind kind : config.hostKeys) {
        const std::string path = m_folder + "/host_" + keyTypeName(kind);
        mustRun("dropbearkey " + dropbearKeyArguments(kind) + " -f " + shellQuote(path) + " >/dev/null");
        hostKeyArguments.insert(hostKeyArguments.end(), {"-r", path});
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort();
        std::vector<std::string> argv{DropbearPath, "-F", "-E", "-m", "-p", "127.0.0.1:" + std::to_string(m_port),
                                      "-P", m_folder + "/pid"};
        argv.insert(argv.end(), hostKeyArguments.begin(), hostKeyArguments.end());
        if (config.receiveWindow)
            argv.insert(argv.end(), {"-W", std::to_string(*config.receiveWindow)});
        m_process = std::make_unique<ChildProcess>(argv);
        // Dropbear binds its ports before it says it stays in the foreground.
        const auto seen = m_process->waitForLog(
            [](const std::string& log) {
                return log.find("Not backgrounding") != std::string::npos ||
                       log.find("Early exit") != std::string::npos;
            },
            std::chrono::seconds(10));
        if (seen && seen->find("Not backgrounding") != std::string::npos)
            return;
        const std::string log = m_process->log();
        m_process.reset();
        // Another process may have taken the port between our probe and Dropbear's bind.
        if (log.find("Address already in use") == std::string::npos)
            throw std::runtime_error("dropbear did not start: " + log);
    }
    throw std::runtime_error("dropbear found no free port");
}

Dropbear::~Dropbear()
{
    m_process.reset();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

Dropbear& Dropbear::shared()
{
    static Dropbear server;
    return server;
}

std::string Dropbear::clientKeyPath(SshKeyKind kind) const
{
    return clientKey(kind);
}

std::string Dropbear::log() const
{
    return m_process ? m_process->log() : std::string();
}

pid_t Dropbear::pid() const
{
    return m_process ? m_process->pid() : -1;
}

std::vector<pid_t> Dropbear::connectionPids() const
{
    return pid() > 0 ? childrenOf(pid()) : std::vector<pid_t>{};
}

void Dropbear::kill()
{
    if (m_process && m_process->pid() > 0)
        killTree(m_process->pid());
}

} // namespace ostrel::testsupport
