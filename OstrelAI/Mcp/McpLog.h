#pragma once
// The MCP server's optional log: one line per message with its time, direction, method, id,
// tool name, outcome and duration. Arguments, results and any other content never reach it,
// since they can hold what the person typed or read. Created 0600 and appended to; a log that
// cannot be opened or written is dropped quietly, the server serves on.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {

class McpLog {
public:
    using Clock = std::chrono::steady_clock;
    enum Direction { In, Out };

    explicit McpLog(const std::optional<std::string>& path);
    ~McpLog();
    McpLog(const McpLog&) = delete;
    McpLog& operator=(const McpLog&) = delete;

    void write(Direction direction, std::string_view method, std::string_view id, std::string_view tool,
               std::string_view outcome, std::optional<Clock::duration> took);

private:
    std::mutex m_mutex;     // guards writes to m_fd
    int m_fd = -1;
};

} // namespace ostrel::ai
