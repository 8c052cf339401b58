#include "NodePackage.h"

#include "OstrelPlatform/Process.h"

#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel::testsupport {

std::filesystem::path NodePackage::installed(const std::filesystem::path& source, const std::filesystem::path& install,
                                             const std::filesystem::path& marker, const std::vector<std::string>& scripts)
{
    std::filesystem::create_directories(install);
    const int lock = ::open((install / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + install.string());
    const auto lockFile = install / "package-lock.json";
    std::error_code ignored;
    const bool fresh = std::filesystem::exists(install / marker)
        && std::filesystem::last_write_time(lockFile, ignored) >= std::filesystem::last_write_time(source / "package-lock.json", ignored);
    if (!fresh) {
        for (const char* name : {"package.json", "package-lock.json"})
            std::filesystem::copy_file(source / name, install / name, std::filesystem::copy_options::overwrite_existing);
        platform::ProcessSpec spec{"/usr/bin/env", {"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"}};
        spec.workingDirectory = install;
        spec.mergeErrors = true;
        platform::ProcessOptions options;
        options.timeout = std::chrono::minutes(5);
        const auto result = platform::Process::run(spec, options);
        if (!result.status.succeeded()) {
            ::close(lock);
            throw std::runtime_error("npm ci failed in " + install.string() + ": " + result.output);
        }
    }
    // Scripts are put in place under the lock and by rename: clients of other tests may be
    // reading one this moment, and a half-copied module runs as an empty one that exits 0.
    for (const auto& script : scripts) {
        const auto staged = install / ("." + script + ".new");
        std::filesystem::copy_file(source / script, staged, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(staged, install / script);
    }
    ::close(lock);
    return install;
}

NodeRun NodePackage::run(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment, std::chrono::seconds timeout,
                         const platform::CancelToken& cancel)
{
    platform::ProcessSpec spec{"/usr/bin/env", {"node", script.string()}};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.environment = platform::Process::environmentWith(environment);
    platform::ProcessOptions options;
    options.timeout = timeout;
    const auto result = platform::Process::run(spec, options, cancel);
    NodeRun run;
    run.exitCode = result.status.code.value_or(-1);
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos)
            end = result.output.size();
        if (end > start)
            run.lines.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return run;
}

} // namespace ostrel::testsupport
