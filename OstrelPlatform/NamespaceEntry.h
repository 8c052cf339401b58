#pragma once
// The first step of a program that runs in a user namespace of its own (an AI tool's shell): a
// fresh image of this executable, started with `Flag`, enters a new user namespace, maps this
// account to itself there, says so on `ReadyFd`, waits until `ReleaseFd` ends and then executes
// the program. A fresh image, because this program is not dumpable (CoreDumps) and a process
// that is not has its /proc files, its own uid_map among them, owned by root: a child forked
// from it could map itself only after making itself dumpable, which would open its copy of this
// process's memory to every process of the account for that moment.

#include <string>
#include <vector>

namespace ostrel::platform::NamespaceEntry {

inline constexpr const char* Flag = "--ostrel-namespace-entry";
// Where the step finds the two ends it is given: one zero byte goes to `ReadyFd` once it is in
// the namespace (else its errno, and it ends); the program starts once `ReleaseFd` ends.
inline constexpr int ReadyFd = 3;
inline constexpr int ReleaseFd = 4;
// The image the step is started from.
inline constexpr const char* Executable = "/proc/self/exe";

// The arguments that start `path` with `argv` (argv[0] included) through the step.
std::vector<std::string> arguments(const std::string& path, const std::vector<std::string>& argv);

// Called first in main, before anything else runs: when the arguments ask for the step it runs
// and never returns; otherwise it does nothing.
void runIfAsked(int argc, char** argv);

} // namespace ostrel::platform::NamespaceEntry
