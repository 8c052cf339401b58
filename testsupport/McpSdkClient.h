#pragma once
// The official MCP TypeScript SDK client, for tests that drive our MCP servers as a standard
// client would. The SDK is pinned by testsupport/mcp-client's lock file and installed with
// `npm ci` into the build folder the first time a test needs it (under a file lock, since test
// processes run side by side). Each drive runs testsupport/mcp-client/drive.mjs with the steps
// and gives back its lines, one JSON text per step after the handshake line.

#include "OstrelPlatform/CancelToken.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>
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

// A drive on a thread of its own, for a test whose own thread keeps the application's loop
// going. answered() counts the lines the client has printed so far (the handshake, then one per
// step), so the test's wait can watch it move and stop at a step that never answers.
class RunningDrive {
public:
    RunningDrive(std::string steps, std::filesystem::path server, std::vector<std::string> arguments = {},
                 std::vector<std::pair<std::string, std::string>> environment = {});
    ~RunningDrive();   // stops a drive still running
    RunningDrive(const RunningDrive&) = delete;
    RunningDrive& operator=(const RunningDrive&) = delete;

    bool finished() const { return m_finished.load(); }
    uint64_t answered() const;
    // Ends the client now; its result then holds what it printed before (none) and exit code -1.
    void stop();
    // Waits for the client's end.
    McpDrive result();

private:
    std::filesystem::path m_progress;
    platform::CancelSource m_cancel;
    std::atomic<bool> m_finished{false};
    McpDrive m_result;
    std::thread m_thread;
};

} // namespace ostrel::testsupport
