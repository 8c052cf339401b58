#pragma once
// The account of the SSH fixture signing in to a second fixture server by itself, for the
// host-to-host copy tests. Needs root, which owns the fixture's account.

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ostrel::core::testing {

namespace directcopy {
namespace fs = std::filesystem;
using testsupport::Sshd;

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeText(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The source server's account signs in to the target server by itself, with its own ssh
// client. That account is the fixture's own only when the tests run as root; otherwise it is
// the person's, whose ~/.ssh stays untouched. Every test process on the machine shares its
// ~/.ssh, so nothing there belongs to one target: one key, made once, that each target
// accepts; a fixed config; and a known-hosts file in which a target adds and later removes
// only the lines of its own port. Changes are made under a lock and replace a file whole.
// (Copying each target's own key and host keys over fixed names let a test running at the
// same time sign in with another target's files: "scp: Connection closed".)
class AccountSsh {
public:
    explicit AccountSsh(const std::string& user)
    {
        const passwd* account = ::getpwnam(user.c_str());
        if (!account)
            throw std::runtime_error("no account " + user);
        m_uid = account->pw_uid;
        m_gid = account->pw_gid;
        m_folder = fs::path(account->pw_dir) / ".ssh";
        fs::create_directories(m_folder);
        own(m_folder, fs::perms(0700));
        const Lock lock(m_folder);
        const fs::path key = m_folder / "ostrel-direct-id";
        if (!fs::exists(key.string() + ".pub")) {
            fs::remove(key);
            const std::string line = "ssh-keygen -q -t ed25519 -N '' -C ostrel-direct -f " +
                                     testsupport::shellQuote(key.string()) + " </dev/null";
            if (testsupport::runCommand(line).exitCode != 0)
                throw std::runtime_error("ssh-keygen failed");
            own(key, fs::perms(0600));
            own(key.string() + ".pub", fs::perms(0644));
        }
        replace("config", "Host 127.0.0.1\n  IdentityFile ~/.ssh/ostrel-direct-id\n"
                          "  UserKnownHostsFile ~/.ssh/ostrel-direct-hosts\n");
        m_publicKey = fileText(key.string() + ".pub");
        while (!m_publicKey.empty() && m_publicKey.back() == '\n')
            m_publicKey.pop_back();
    }
    ~AccountSsh()
    {
        if (m_trustedPort)
            editHosts(m_trustedPort, {});
    }

    const std::string& publicKey() const { return m_publicKey; }

    void trust(const Sshd& target)
    {
        m_trustedPort = target.port();
        editHosts(m_trustedPort, fileText(target.knownHostsPath()));
    }

private:
    struct Lock {
        explicit Lock(const fs::path& folder)
            : fd(::open((folder / "ostrel-direct.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                throw std::runtime_error("cannot lock " + folder.string());
        }
        ~Lock() { ::close(fd); }
        int fd;
    };

    void own(const fs::path& path, fs::perms mode) const
    {
        if (::chown(path.c_str(), m_uid, m_gid) != 0)
            throw std::runtime_error("cannot hand over " + path.string());
        fs::permissions(path, mode);
    }

    // Called under the lock. An ssh client reading the file meanwhile sees it old or new.
    void replace(const std::string& name, const std::string& content) const
    {
        const fs::path path = m_folder / name;
        const fs::path temporary = path.string() + ".new";
        writeText(temporary, content);
        own(temporary, fs::perms(0600));
        fs::rename(temporary, path);
    }

    void editHosts(int port, const std::string& added) const
    {
        const Lock lock(m_folder);
        const std::string ours = "[127.0.0.1]:" + std::to_string(port) + " ";
        std::string text;
        std::istringstream lines(fileText(m_folder / "ostrel-direct-hosts"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.rfind(ours, 0) != 0)
                text += line + "\n";
        }
        replace("ostrel-direct-hosts", text + added);
    }

    uid_t m_uid = 0;
    gid_t m_gid = 0;
    fs::path m_folder;
    std::string m_publicKey;
    int m_trustedPort = 0;
};

} // namespace directcopy

using directcopy::AccountSsh;

} // namespace ostrel::core::testing
