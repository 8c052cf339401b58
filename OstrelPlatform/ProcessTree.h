#pragma once
// Ending a child of this process together with what it started, for children that do not end
// when asked: a shell that ignores its hang-up, or sudo before its command starts (it forks a
// monitor into a session of its own, and that monitor's child can wait for a terminal that is
// gone, forever). Found through /proc: the child's descendants and the members of the process
// group and session it leads. Every call works only on an unreaped child of this process, so
// its number cannot have been given to another process meanwhile.

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrel::platform::ProcessTree {

// Waits up to `limit` for the child to end, without reaping it; true once it has ended (or
// is not a child of this process to wait for).
bool waitForEnd(pid_t child, std::chrono::milliseconds limit);

// Stops the child, every process descended from it and every other member of its group and
// session, looking again until no new one appears (a stopped process starts no other), then
// kills them all. The child is left for its owner to reap. Processes this one may not signal
// are left alone.
void end(pid_t child);

// The program a process of this account runs: its executable's path, read from /proc, which
// the process cannot change as it can its name; nothing when it can't be read.
std::optional<std::string> programOf(pid_t process);

} // namespace ostrel::platform::ProcessTree
