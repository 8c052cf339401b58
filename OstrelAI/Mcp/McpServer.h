#pragma once
// An MCP server over a pair of byte streams: JSON-RPC 2.0, one message a line, until the input
// ends. It answers "initialize", "ping", "tools/list" and "tools/call"; calls run at once on
// threads of their own and reply in whatever order they finish, each line written whole under
// one lock. At the end of input the running calls are cancelled and waited for. One server
// runs per process (the helper modes), so the connected client's name is kept process-wide for
// the tools that forward it.

#include "OstrelAI/Tools/AiTool.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {

struct McpServerOptions {
    std::string name;
    std::string version;
    std::string instructions;
    std::optional<std::string> logPath;

    // "ostrel", "1.0" and the instructions for the terminal session the person is looking at.
    static McpServerOptions withLog(std::optional<std::string> logPath);
};

// Where a server reads and writes: `read` gives the next bytes, none once the input has ended;
// `write` takes one whole line.
struct McpStreams {
    std::function<std::optional<std::string>()> read;
    std::function<void(std::string_view)> write;
    static McpStreams standard();   // this process's standard input and output
};

namespace McpStdioServer {
    // Longest input line taken; a longer one gets a parse error and is skipped.
    inline constexpr size_t LineLimit = 4u << 20;
    inline constexpr std::string_view LatestVersion = "2025-11-25";

    // Serves on standard input and output until standard input ends.
    void runOnConsole(const AiToolList& tools, const McpServerOptions& options);
    void serve(const AiToolList& tools, const McpServerOptions& options, const McpStreams& streams);

    // The name the client gave in "initialize" (its first 120 characters), if any.
    std::optional<std::string> clientName();
} // namespace McpStdioServer

} // namespace ostrel::ai
