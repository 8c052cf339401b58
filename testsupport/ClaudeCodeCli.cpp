#include "ClaudeCodeCli.h"

namespace ostrel::testsupport {

NodeRun ClaudeCodeCli::run(const std::vector<std::string>& arguments, const std::filesystem::path& home)
{
    const auto cli = std::filesystem::path("node_modules") / "@anthropic-ai" / "claude-code" / "cli.js";
    const auto folder = NodePackage::installed(OSTREL_CLAUDE_CODE_SOURCE, OSTREL_CLAUDE_CODE_INSTALL, cli, {});
    return NodePackage::run(folder / cli, arguments,
                            {{"HOME", home.string()},
                             {"DISABLE_AUTOUPDATER", "1"},
                             {"DISABLE_TELEMETRY", "1"},
                             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
                            std::chrono::minutes(1));
}

} // namespace ostrel::testsupport
