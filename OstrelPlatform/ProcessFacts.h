#pragma once
// What the kernel says of another process, read through /proc by its number. A number is
// given to a new process once the old one has ended and been reaped, so every fact is read
// against a pid handle taken before it (the socket's own, for a peer): a fact read once that
// handle's process had ended is none.

#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrel::platform::ProcessFacts {

// The executable of process `pid`, which the pid handle `pidfd` refers to (-1: none is held,
// and the process is only looked for by its number, which a new one may have taken).
std::optional<std::string> executable(pid_t pid, int pidfd);
// The executable of that process's parent, read while the parent is still its parent.
std::optional<std::string> parentExecutable(pid_t pid, int pidfd);
// This process's own executable.
std::optional<std::string> ownExecutable();

} // namespace ostrel::platform::ProcessFacts
