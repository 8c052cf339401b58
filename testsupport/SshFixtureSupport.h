#pragma once
// Helpers that the SSH server fixtures (Sshd.cpp, Dropbear.cpp) share; not for tests.

#include "testsupport/Sshd.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::testsupport::fixture {

// Root-only state of the test account, kept across runs so that test executables started in
// parallel agree on one password (and, for Dropbear, on one set of client keys).
constexpr const char* AccountStateFolder = "/var/lib/ostrel-tests";
constexpr const char* AccountLockPath = "/var/lib/ostrel-tests/account.lock";

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, mode_t mode);
// Runs a shell command line; throws with its output when it fails.
void mustRun(const std::string& commandLine);
std::string keyTypeName(SshKeyKind kind);
// An OpenSSH key pair (`path` and `path`.pub) made with ssh-keygen.
void generateKey(SshKeyKind kind, const std::string& path, const std::string& passphrase = {});
int freeLoopbackPort();
// The processes whose parent is `parent`, read from /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// SIGKILL to `pid` and every process below it, by id.
void killTree(pid_t pid);

} // namespace ostrel::testsupport::fixture
