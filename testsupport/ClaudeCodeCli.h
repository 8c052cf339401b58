#pragma once
// Claude Code's own command line, for the tests that check a line Ostrel shows for it is one it
// accepts. Pinned by testsupport/claude-code's lock file (a release whose `claude` is plain
// JavaScript, so it runs on the node the tests have) and installed with `npm ci` into the build
// folder the first time a test needs it. It runs offline: `claude mcp add` only edits the
// configuration file in its home folder.

#include "NodePackage.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testsupport::ClaudeCodeCli {

// Runs `claude arguments...` with HOME at `home`, its update checks and reports off. Throws
// std::runtime_error when npm could not install it.
NodeRun run(const std::vector<std::string>& arguments, const std::filesystem::path& home);

} // namespace ostrel::testsupport::ClaudeCodeCli
