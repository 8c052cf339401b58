#pragma once
// The start of what an SSH server sends, read by this layer itself: the identification line
// (RFC 4253 section 4.2, which lets a server send other lines before it) and the algorithm
// lists of its first key-exchange message (section 7.1). The SSH library reads neither with a
// limit and reports neither, so the connection reads the identification before handing the
// socket over, and keeps the first bytes of the key exchange to explain a failed one.
// Pure functions over bytes; any thread.

#include "OstrelPlatform/Bytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions::SshGreeting {

// A peer chooses how much it sends before its identification, so that is capped.
constexpr size_t MaxLinesBefore = 64;
constexpr size_t MaxBytesBefore = 16 * 1024;
constexpr size_t MaxLineBytes = 8 * 1024;

enum class Verdict : uint8_t { NeedMore, Found, NotSsh, NotVersion2 };

struct Scan {
    Verdict verdict = Verdict::NeedMore;
    size_t start = 0;   // Found: where the identification line begins (the lines before are dropped)
};

// Looks at the bytes received so far, from the first one on.
Scan scan(ByteView received);

// The server's host-key algorithms from the key-exchange message that follows its
// identification line in `received`; nothing when that message is not (yet) all there.
std::optional<std::vector<std::string>> hostKeyAlgorithms(ByteView received);

// True for a list that holds only RSA signed with SHA-2, which libssh2 1.10 cannot check.
bool onlyRsaSha2(const std::vector<std::string>& algorithms);

} // namespace ostrel::sessions::SshGreeting
