#pragma once
// A real Dropbear SSH server on a free loopback port: a second server with other defaults
// than OpenSSH (a 24 KiB channel window, its own key exchange and host-key choices, SFTP
// through an external sftp-server), so that the SSH tests always meet more than one server.
// Each server has its own temporary folder with fresh host keys and its log.
//
// Dropbear has no setting for where authorized keys live: it reads the account's own
// ~/.ssh/authorized_keys and switches to that account, so it runs only as root, for the test
// account. Its client keys are made once per machine (kept root-only beside the account's
// password) and listed in that account's authorized_keys. Without root, available() is false
// and the tests that need it skip.

#include "testsupport/ChildProcess.h"
#include "testsupport/Sshd.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testsupport {

struct DropbearConfig {
    std::vector<SshKeyKind> hostKeys{SshKeyKind::Ed25519, SshKeyKind::Ecdsa, SshKeyKind::Rsa};
    std::optional<int> receiveWindow;       // bytes; Dropbear's own default is 24,576
};

class Dropbear : public SshServer {
public:
    explicit Dropbear(DropbearConfig config = {});
    ~Dropbear() override;
    Dropbear(const Dropbear&) = delete;
    Dropbear& operator=(const Dropbear&) = delete;

    static bool available();
    static Dropbear& shared();

    std::string name() const override { return "Dropbear"; }
    int port() const override { return m_port; }
    std::string clientKeyPath(SshKeyKind kind) const override;
    std::string log() const override;
    pid_t pid() const;
    // The processes serving the open connections, one per connection.
    std::vector<pid_t> connectionPids() const;
    // SIGKILL to the listener and every session process it started.
    void kill();

private:
    void start(const DropbearConfig& config);

    std::string m_folder;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace ostrel::testsupport
