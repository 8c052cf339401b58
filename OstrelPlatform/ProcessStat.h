#pragma once
// A process's line of /proc/PID/stat, the fields this system reads of it. Read by number
// alone: a number is given again once its process is reaped, so a caller that must know the
// line is its process's holds a pid handle to it and checks the process is alive after.

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace ostrel::platform {

struct ProcessStat {
    pid_t pid = 0;
    char state = 0;     // 'R', 'S', 'Z' ...
    pid_t parent = 0;   // 0: none the line gives
    pid_t group = 0;
    pid_t session = 0;
};

// Nothing when the process is gone or its line can't be read.
std::optional<ProcessStat> readProcessStat(pid_t pid);

// A process number as /proc writes one (a folder's name, a field): whole, decimal, above 0.
std::optional<pid_t> processNumber(std::string_view text);

} // namespace ostrel::platform
