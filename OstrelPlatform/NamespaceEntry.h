#pragma once
// The first step of an AI tool's shell: a fresh image of this executable, started with `Flag`,
// reads its fence's plan from `PlanFd` and the program's environment from `EnvironmentFd`,
// enters the fence (SandboxEntry: namespaces of its own, the plan's paths hidden, a Landlock
// domain), says so on `ReadyFd`, waits until `ReleaseFd` ends, and then executes the program
// in its working folder with that environment. The step itself is loaded with the running
// program's own environment: it starts outside the fence, where a loader's variable among the
// program's (LD_PRELOAD, LD_LIBRARY_PATH) would run code no fence holds.
//
// A fresh image, because this program is not dumpable (CoreDumps) and a process that is not
// has its /proc files, its own uid_map among them, owned by root: a child forked from it could
// map itself only after making itself dumpable, which would open its copy of this process's
// memory (the vault's key, tokens) to every process of the account until its exec. The child
// forked for the step stays not dumpable and executes the step at once; the step is dumpable
// from its exec on, before anything of the person's is read, and holds only its plan and the
// program's environment.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::platform::NamespaceEntry {

inline constexpr const char* Flag = "--ostrel-namespace-entry";
// Where the step finds what it is given, and reports: a byte for the errno of what failed (0
// once inside) and the number of its step (NoStep: before any) go to `ReadyFd`, and on a
// failure it ends; the program starts once `ReleaseFd` ends.
inline constexpr int ReadyFd = 3;
inline constexpr int ReleaseFd = 4;
inline constexpr int PlanFd = 5;
inline constexpr int EnvironmentFd = 6;
inline constexpr size_t NoStep = 0xffffffff;
// The image the step is started from.
inline constexpr const char* Executable = "/proc/self/exe";

// A start of the step, made before the fork so that the child makes only system calls.
class Start {
public:
    // `plan` as Sandbox::encode gives it. The program `path` (with `argv`, argv[0] included)
    // starts in `folder` (the fence's root when empty or unusable); with no `path` the step
    // ends once it has reported, which is how the kernel is asked whether a fence can be made.
    // The program gets `envp`; the step itself is loaded with this process's own environment.
    Start(const std::string& plan, const std::string& folder, const std::string& path,
          const std::vector<std::string>& argv, char* const envp[]);
    ~Start();
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    // 0 when the start is ready, else the errno of the plan's or the environment's file.
    int error() const { return m_error; }

    // In the forked child, once it has set up what the program inherits (its terminal, its
    // signals): `ready`, `release`, the plan and the environment go to the step's numbers, every other
    // descriptor from 3 up is closed, and the step is executed. If it cannot be, its errno goes
    // to `ready` (step NoStep) and the child ends with status 127.
    [[noreturn]] void exec(int ready, int release) const noexcept;

private:
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
    std::vector<std::string> m_own;
    std::vector<char*> m_ownEnvironment;
    int m_plan = -1;
    int m_environment = -1;
    int m_error = 0;
};

// What the step reported on the parent's end of `ReadyFd`: 0 once inside, else an errno
// (EPERM when it ended without a word).
struct Report {
    int error = 0;
    size_t step = NoStep;
};
// Entering takes a few mounts; a step with no word by then is stuck (a mount that hangs, a
// stopped process) and its caller must not wait with it.
inline constexpr std::chrono::milliseconds ReportDeadline = std::chrono::seconds(10);
// Waits for `child`'s report on `ready`. With no word within `within`, the child is killed
// (SIGKILL) and the report is ETIMEDOUT (step NoStep); the caller reaps it, as on any failure.
Report awaitReport(pid_t child, int ready, std::chrono::milliseconds within = ReportDeadline);

// Called first in main, before anything else runs: when the arguments ask for the step it runs
// and never returns; otherwise it does nothing.
void runIfAsked(int argc, char** argv);

} // namespace ostrel::platform::NamespaceEntry
