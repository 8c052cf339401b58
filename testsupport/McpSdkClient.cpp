#include "McpSdkClient.h"

#include "NodePackage.h"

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

} // namespace ostrel::testsupport
