#pragma once
// A small SSH server (Python, paramiko) on a free loopback port, for what a real sshd never
// sends: extended data of a type other than stderr on a shell's, a command's and a forward's
// channel, windows of 1 GiB, and requests without end (what each sends is listed in
// ssh/odd_server.py). It takes any user and any public key. Destruction stops it.

#include "testsupport/ChildProcess.h"

#include <memory>
#include <string>

namespace ostrel::testsupport {

class OddSshServer {
public:
    OddSshServer();
    int port() const { return m_port; }
    std::string log() const { return m_process->log(); }

private:
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

} // namespace ostrel::testsupport
