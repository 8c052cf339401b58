#pragma once
// Whether an SSH server is this computer's own: it proved during the key exchange that it
// holds the private half of one of the host keys this computer's sshd keeps
// (/etc/ssh/ssh_host_*_key.pub). Only that server's owner can read those private halves, so a
// server elsewhere passes for this computer only with keys copied from here (a cloned disk).
// The copy engine uses the answer only to refuse a copy, never to take a shortcut.

#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::core::ThisComputer {

bool holdsHostKey(const Bytes& keyBlob);

// Tests point this at a fixture server's public key files; nothing returns to the system's.
void setHostKeyFilesForTests(std::optional<std::vector<std::string>> paths);

} // namespace ostrel::core::ThisComputer
