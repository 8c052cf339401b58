#include "OstrelAI/Mcp/McpLog.h"

#include "OstrelAI/Json/JSON.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::ai {

namespace {

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    const std::string ms = std::to_string(millis);
    out += "." + std::string(3 - ms.size(), '0') + ms + "Z";
    return out;
}

// Method and tool names come from the client: quoted, so no line break or space of theirs
// can forge a second entry.
std::string field(std::string_view text)
{
    return text.empty() ? "-" : JSON::quote(text.substr(0, 200));
}

} // namespace

McpLog::McpLog(const std::optional<std::string>& path)
{
    if (!path || path->empty())
        return;
    // The environment names it: a FIFO or a device there must not hold the server at its start
    // (O_NONBLOCK), and only a regular file takes the lines.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        m_fd = fd;
    else if (fd >= 0)
        ::close(fd);
}

McpLog::~McpLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void McpLog::write(Direction direction, std::string_view method, std::string_view id, std::string_view tool,
                   std::string_view outcome, std::optional<Clock::duration> took)
{
    if (m_fd < 0)
        return;
    std::string line = utcNow();
    line += direction == In ? " in " : " out ";
    line += field(method);
    line += " id=" + (id.empty() ? std::string("-") : std::string(id.substr(0, 200)));
    line += " tool=" + field(tool);
    line += " " + std::string(outcome);
    if (took)
        line += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()) + "ms";
    line += "\n";
    std::lock_guard lock(m_mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t sent = ::write(m_fd, rest.data(), rest.size());
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        rest.remove_prefix(static_cast<size_t>(sent));
    }
}

} // namespace ostrel::ai
