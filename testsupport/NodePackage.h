#pragma once
// A pinned npm package of the tests (a folder under testsupport/ with package.json, its lock
// file and the scripts that drive it), installed with `npm ci` into the build folder the first
// time a test needs it, under a file lock since test processes run side by side, and again
// whenever its lock file is newer than the installed copy.

#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testsupport {

struct NodeRun {
    int exitCode = -1;
    std::vector<std::string> lines;     // the output, one entry per non-empty line
};

namespace NodePackage {
    // The install folder, holding node_modules and the scripts; `marker` (relative to the
    // install folder) exists once the install is whole. Throws std::runtime_error when npm fails.
    std::filesystem::path installed(const std::filesystem::path& source, const std::filesystem::path& install,
                                    const std::filesystem::path& marker, const std::vector<std::string>& scripts);
    // Runs `node script arguments...` with this process's environment plus `environment`; a
    // cancel stops it (and throws CancelledError).
    NodeRun run(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                std::chrono::seconds timeout = std::chrono::minutes(3), const platform::CancelToken& cancel = {});
} // namespace NodePackage

} // namespace ostrel::testsupport
