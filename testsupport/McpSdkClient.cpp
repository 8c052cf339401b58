#include "McpSdkClient.h"

#include "OstrelPlatform/Process.h"

#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel::testsupport {

namespace {

const std::filesystem::path Source = OSTREL_MCP_CLIENT_SOURCE;
const std::filesystem::path Install = OSTREL_MCP_CLIENT_INSTALL;

} // namespace

std::filesystem::path McpSdkClient::installed()
{
    std::filesystem::create_directories(Install);
    const int lock = ::open((Install / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the MCP client folder");
    const auto marker = Install / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json";
    const auto lockFile = Install / "package-lock.json";
    std::error_code ignored;
    const bool fresh = std::filesystem::exists(marker)
        && std::filesystem::last_write_time(lockFile, ignored) >= std::filesystem::last_write_time(Source / "package-lock.json", ignored);
    if (!fresh) {
        for (const char* name : {"package.json", "package-lock.json"})
            std::filesystem::copy_file(Source / name, Install / name, std::filesystem::copy_options::overwrite_existing);
        platform::ProcessSpec spec{"/usr/bin/env", {"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"}};
        spec.workingDirectory = Install;
        spec.mergeErrors = true;
        platform::ProcessOptions options;
        options.timeout = std::chrono::minutes(5);
        const auto result = platform::Process::run(spec, options);
        if (!result.status.succeeded()) {
            ::close(lock);
            throw std::runtime_error("npm ci failed for the MCP client: " + result.output);
        }
    }
    // The script is put in place under the lock and by rename: clients of other tests may be
    // reading it this moment, and a half-copied module runs as an empty one that exits 0.
    const auto staged = Install / ".drive.mjs.new";
    std::filesystem::copy_file(Source / "drive.mjs", staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, Install / "drive.mjs");
    ::close(lock);
    return Install;
}

McpDrive McpSdkClient::drive(const std::string& steps, const std::filesystem::path& server,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::string, std::string>>& environment)
{
    const auto folder = installed();
    platform::ProcessSpec spec{"/usr/bin/env", {"node", (folder / "drive.mjs").string(), steps, server.string()}};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.environment = platform::Process::environmentWith(environment);
    platform::ProcessOptions options;
    options.timeout = std::chrono::minutes(3);
    const auto result = platform::Process::run(spec, options);
    McpDrive drive;
    drive.exitCode = result.status.code.value_or(-1);
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos)
            end = result.output.size();
        if (end > start)
            drive.lines.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return drive;
}

} // namespace ostrel::testsupport
