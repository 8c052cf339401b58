#pragma once
// Child processes run to their end with a time limit: posix_spawn into a process group of
// its own, standard input from /dev/null (or a given text), both output pipes read at once
// so neither can fill and block the child, at most `outputLimit` bytes kept of each (the
// rest drained). At the limit the whole group gets SIGTERM and, a second later, SIGKILL,
// always before the child is reaped, so a signal never reaches a recycled process id.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

namespace Process {
    struct Options {
        std::vector<std::string> argv;                   // argv[0] is a path, or a name looked up on PATH
        std::map<std::string, std::string> environment;  // added to (or replacing) our own
        std::optional<std::string> workingDirectory;
        std::optional<std::string> input;                // written to standard input, then closed
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};
        size_t outputLimit = 1 << 20;
    };

    struct Result {
        bool launched = false;
        bool timedOut = false;
        int exitStatus = -1;   // -1 when killed by a signal or not launched
        std::string output;    // standard output
        std::string errors;    // standard error
        bool ok() const { return launched && !timedOut && exitStatus == 0; }
    };

    // Blocks the calling thread; never call it on the main thread.
    Result run(const Options& options);
} // namespace Process

} // namespace ostrel::platform
