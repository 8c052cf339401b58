#pragma once
// Options for connecting to the test sshd with the fixture's Ed25519 key (libssh2 1.10 signs
// RSA user keys only with SHA-1, which the server refuses).

#include "OstrelSessions/Ssh/SshOptions.h"

#include "testsupport/Sshd.h"

#include <atomic>
#include <memory>

namespace ostrel::sessions::test {

inline SshOptions sshdOptions(const testsupport::Sshd& sshd,
                              std::shared_ptr<std::atomic<int>> verifierCalls = nullptr)
{
    SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    SshPrivateKey key;
    key.keyPath = sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519);
    options.auth = {PrivateKeyAuth{key}};
    options.hostKeyVerifier = [verifierCalls](const HostKeyInfo&, std::function<void(bool)> done) {
        if (verifierCalls)
            ++*verifierCalls;
        done(true);
    };
    options.connectTimeout = 10;
    options.promptTimeout = 30;
    return options;
}

} // namespace ostrel::sessions::test
