#pragma once
// Child processes in place of the platform's process class: posix_spawn with pipes for the
// child's input, output and errors, each child in a process group of its own so a stop reaches
// everything it started. `ChildProcess` is a running child read and fed as it goes;
// `Process::run` is the short form over it, a program run to its end with a time limit, both
// outputs read at once and at most `maxOutput` bytes kept of each. A stop sends SIGTERM to the
// group and SIGKILL a second later when anything of it is still there; the group is signalled
// only while its leader is unreaped, so a signal never reaches a process that merely reuses the
// number. Reads and waits take a deadline and a CancelToken and never poll with sleeps.

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ostrel::platform {

// A program that could not be started (missing, not executable, no resources).
class ProcessStartError : public ostrel::Error {
public:
    using Error::Error;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessSpec {
    std::filesystem::path program;                  // a path; Process::find looks a name up
    std::vector<std::string> arguments;             // after the program's own name
    std::optional<Environment> environment;         // the whole environment; none: this process's
    std::optional<std::filesystem::path> workingDirectory;
    bool mergeErrors = false;                       // the child's errors into its output
    std::optional<std::string> argumentZero;        // the name the child sees; none: the file name
};

struct ExitStatus {
    std::optional<int> code;                        // none when a signal ended it
    int signal = 0;
    bool succeeded() const { return code && *code == 0; }
};

class ChildProcess {
public:
    enum class Stream : uint8_t { Output, Errors };
    struct Chunk {
        Stream stream = Stream::Output;
        std::string bytes;
    };

    // Starts the program or throws ProcessStartError.
    explicit ChildProcess(const ProcessSpec& spec);
    ~ChildProcess();                                // stops the group if it still runs, and reaps
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Writes all of `bytes` to the child's input; false when the child no longer reads it.
    // Times out with TimeoutError, and stops on cancellation with CancelledError.
    bool writeInput(std::string_view bytes, Deadline deadline, const CancelToken& cancel = {});
    void closeInput();

    // The next bytes the child printed on either stream; none once both streams have ended.
    // TimeoutError when the deadline passes first, CancelledError on cancellation. While it
    // waits it feeds `pendingInput` (when given) to the child as its input takes it, shortening
    // it, and closes the input once it is empty, so a child that echoes as it reads never stalls.
    std::optional<Chunk> read(Deadline deadline, const CancelToken& cancel = {}, std::string_view* pendingInput = nullptr);

    // Waits for the child to end (without stopping it); none when the deadline passes first.
    std::optional<ExitStatus> wait(Deadline deadline, const CancelToken& cancel = {});
    // Ends the whole group (SIGTERM, SIGKILL a second later) and reaps the child.
    ExitStatus stop();
    bool hasEnded();

private:
    bool reap(bool block);
    void closeFd(int& fd);

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_input = -1;
    int m_output = -1;
    int m_errors = -1;
    std::optional<ExitStatus> m_status;
};

struct ProcessOptions {
    // What happens to a child whose output passes maxOutput: stopped at once, or read on with
    // the rest dropped, so it runs to its end and its status is its own.
    enum class PastLimit : uint8_t { Stop, Drain };

    std::optional<std::string> input;               // written to the child's input, then closed
    Clock::duration timeout = std::chrono::seconds(60);
    size_t maxOutput = 64u << 20;                   // kept per stream
    PastLimit pastLimit = PastLimit::Stop;
};

struct ProcessResult {
    ExitStatus status;
    std::string output;
    std::string errors;                             // empty with mergeErrors
    bool outputCut = false;                         // a stream passed maxOutput
};

namespace Process {
    // Runs the program to its end; blocks the calling thread, so never call it on the main
    // thread. ProcessStartError when it cannot be started. On time-out the group is stopped and
    // TimeoutError thrown; on cancellation the same with CancelledError.
    ProcessResult run(const ProcessSpec& spec, const ProcessOptions& options, const CancelToken& cancel = {});
    // The first executable regular file of that name in the folders of `searchPath` (a PATH
    // value); a name holding "/" is taken as a path. None when there is none.
    std::optional<std::filesystem::path> find(std::string_view name, std::string_view searchPath);
    // This process's PATH, or the system default when it has none.
    std::string searchPath();
    // This process's environment with the given pairs set (replacing ones of the same name).
    Environment environmentWith(const Environment& changes);
} // namespace Process

} // namespace ostrel::platform
