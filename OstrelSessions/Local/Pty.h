#pragma once
// The fork-and-exec of a local shell on a new pseudo-terminal, and its window size. Used only by
// LocalShellSession.

#include "OstrelPlatform/NamespaceEntry.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace ostrel::platform {
class SandboxEntry;
}

namespace ostrel::sessions {

// Starts `path` on a new pseudo-terminal of cols x rows (80 x 24 for values of 0 or less) in
// `workingDirectory` (ignored when null, empty or unusable). Returns the master descriptor
// (close-on-exec) and stores the child's id, or -1 with errno set. In the child every signal is
// unblocked and at its default, and every descriptor from 3 up is closed; a failed execve ends
// it with status 127.
//
// With `fence`, the child executes a fresh image of this program at once (NamespaceEntry),
// which enters the sandbox (`fence->sandbox`: namespaces of its own, the plan's paths hidden, a
// Landlock domain), moves to `workingDirectory` there and then waits: it starts the program
// once `fence->release` (set on return) is closed, so the caller can note the namespace before
// anything runs in it. A system that refuses a step makes the call fail with that errno,
// `fence->failedStep` naming the step, and no child left; a child with no word within
// `fence->reportWithin` is killed, and the call fails with ETIMEDOUT.
struct PtyFence {
    platform::SandboxEntry* sandbox = nullptr;
    int release = -1;
    size_t failedStep = 0;
    std::chrono::milliseconds reportWithin = platform::NamespaceEntry::ReportDeadline;
};
int ostrel_pty_spawn(const char* path, char* const argv[], char* const envp[], const char* workingDirectory,
                     int32_t cols, int32_t rows, pid_t* pid, PtyFence* fence = nullptr);

// Sets the window size behind `fd` (80 x 24 for values of 0 or less); what the call returned.
int ostrel_pty_resize(int fd, int32_t cols, int32_t rows);

} // namespace ostrel::sessions
