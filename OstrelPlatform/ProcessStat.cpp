#include "OstrelPlatform/ProcessStat.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform {

std::optional<pid_t> processNumber(std::string_view text)
{
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

// "pid (name) state ppid pgrp session ...": the name may hold anything, spaces and ')' too,
// so the fields are read after its last ')'.
std::optional<ProcessStat> readProcessStat(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    const std::string_view text(buffer, size_t(n));
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> fields;
    size_t at = close + 1;
    while (fields.size() < 4 && at < text.size()) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        const size_t end = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, end - at));
        at = end;
    }
    if (fields.size() < 4 || fields[0].size() != 1)
        return std::nullopt;
    ProcessStat stat;
    stat.pid = pid;
    stat.state = fields[0][0];
    stat.parent = processNumber(fields[1]).value_or(0);
    stat.group = processNumber(fields[2]).value_or(0);
    stat.session = processNumber(fields[3]).value_or(0);
    return stat;
}

} // namespace ostrel::platform
