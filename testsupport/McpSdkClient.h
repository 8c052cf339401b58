#pragma once
// The official MCP TypeScript SDK client, for tests that drive our MCP servers as a standard
// client would. The SDK is pinned by testsupport/mcp-client's lock file and installed with
// `npm ci` into the build folder the first time a test needs it (under a file lock, since test
// processes run side by side). Each drive runs testsupport/mcp-client/drive.mjs with the steps
// and gives back its lines, one JSON text per step after the handshake line.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testsupport {

struct McpDrive {
    int exitCode = -1;
    std::vector<std::string> lines;     // the handshake first, then one per step
};

namespace McpSdkClient {
    // The folder holding node_modules with the SDK; throws std::runtime_error when npm fails.
    std::filesystem::path installed();
    // Starts `server` with `arguments` through the SDK's stdio transport, with this process's
    // environment plus `environment`, and runs the steps (a JSON array text).
    McpDrive drive(const std::string& steps, const std::filesystem::path& server,
                   const std::vector<std::string>& arguments = {},
                   const std::vector<std::pair<std::string, std::string>>& environment = {});
} // namespace McpSdkClient

} // namespace ostrel::testsupport
