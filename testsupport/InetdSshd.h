#pragma once
// A real OpenSSH server for tests, run in inetd mode (Sshd.h has one on a loopback port):
// each connect() starts a fresh `sshd -i` whose standard input and output are one end of a socket pair, and returns the
// other end, so no port is bound and parallel tests never collide. The server has its own
// temporary host key, configuration (checked with `sshd -t`) and authorized keys, lets in
// only the user running the tests, and logs to a file the failure message can show.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::testsupport {

class InetdSshd {
public:
    // `authorizedKeys`: OpenSSH public key lines for the test user; `extraConfig`: further
    // sshd_config lines.
    explicit InetdSshd(const std::vector<std::string>& authorizedKeys,
                  const std::vector<std::string>& extraConfig = {});
    ~InetdSshd();
    InetdSshd(const InetdSshd&) = delete;
    InetdSshd& operator=(const InetdSshd&) = delete;

    // A connected socket (blocking) to a new server process; the caller closes it.
    int connect();
    std::string user() const { return m_user; }
    std::string log() const;

private:
    std::filesystem::path m_folder;
    std::string m_user;
    std::vector<pid_t> m_children;
};

} // namespace ostrel::testsupport
