#include "McpSdkClient.h"

#include "NodePackage.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::testsupport {

std::filesystem::path McpSdkClient::installed()
{
    return NodePackage::installed(OSTREL_MCP_CLIENT_SOURCE, OSTREL_MCP_CLIENT_INSTALL,
                                  std::filesystem::path("node_modules") / "@modelcontextprotocol" / "sdk" / "package.json",
                                  {"drive.mjs"});
}

McpDrive McpSdkClient::drive(const std::string& steps, const std::filesystem::path& server,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::string, std::string>>& environment)
{
    std::vector<std::string> all{steps, server.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto run = NodePackage::run(installed() / "drive.mjs", all, environment);
    return McpDrive{run.exitCode, std::move(run.lines)};
}

RunningDrive::RunningDrive(std::string steps, std::filesystem::path server, std::vector<std::string> arguments,
                           std::vector<std::pair<std::string, std::string>> environment)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "mcp-drive-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("no file for the drive's progress");
    ::close(fd);
    m_progress = pattern;
    environment.emplace_back("MCP_DRIVE_PROGRESS", m_progress.string());
    const auto folder = McpSdkClient::installed();
    m_thread = std::thread([this, folder, steps = std::move(steps), server = std::move(server),
                            arguments = std::move(arguments), environment = std::move(environment)] {
        std::vector<std::string> all{steps, server.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        try {
            auto run = NodePackage::run(folder / "drive.mjs", all, environment, std::chrono::minutes(3), m_cancel.token());
            m_result = McpDrive{run.exitCode, std::move(run.lines)};
        } catch (const std::exception&) {
            m_result = McpDrive{};
        }
        m_finished = true;
    });
}

RunningDrive::~RunningDrive()
{
    stop();
    if (m_thread.joinable())
        m_thread.join();
    std::error_code ignored;
    std::filesystem::remove(m_progress, ignored);
}

uint64_t RunningDrive::answered() const
{
    struct stat facts {};
    return ::stat(m_progress.c_str(), &facts) == 0 ? uint64_t(facts.st_size) : 0;
}

void RunningDrive::stop()
{
    if (!finished())
        m_cancel.cancel();
}

McpDrive RunningDrive::result()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_result;
}

} // namespace ostrel::testsupport
