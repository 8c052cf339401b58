// Installing a service's program: Homebrew, npm into a private prefix, pip into a private
// virtual environment, or a release download. A release is taken only when its row pins the
// tag and the asset's SHA-256; no shipped row has a pin yet, so those rows answer that there
// is no download rather than run an unchecked one.

#include "OstrelAppCore/Accounts/CliTools.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* PackageHint = "for example with your system's package manager";

std::optional<std::string> installBrew(const CliTools::Tool& tool, bool cask, const CliTools::Runner& run)
{
    if (cask)
        return "Ostrel has no download for " + tool.cli + ".";
    if (run("command -v brew", 20s).code != 0)
        return tool.cli + " is installed through Homebrew, which wasn't found. Install Homebrew from https://brew.sh, "
                          "or install " + tool.cli + " from its own website, then press Test login.";
    const auto result = run("brew install " + CliTools::shellQuote(tool.source), 900s);
    if (result.code == 0 || CliTools::findDir(tool))
        return std::nullopt;
    return "Homebrew said: " + CliTools::reason(result.text);
}

std::optional<std::string> installNpm(const CliTools::Tool& tool, const CliTools::Runner& run)
{
    const fs::path folder = CliTools::root() / tool.service;
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const auto result = run("npm install --prefix " + CliTools::shellQuote(folder.string()) + " "
                                + CliTools::shellQuote(tool.source) + " --no-fund --no-audit --loglevel=error",
                            360s);
    if (result.code == 0)
        return std::nullopt;
    if (result.code == 127 || platform::Text::containsCaseInsensitive(result.text, "command not found"))
        return tool.cli + " is installed through npm, which needs Node.js. Install it first (" + PackageHint
            + "), then try again.";
    return "npm said: " + CliTools::reason(result.text);
}

std::optional<std::string> installVenv(const CliTools::Tool& tool, const CliTools::Runner& run)
{
    const fs::path folder = CliTools::root() / tool.service;
    const fs::path environment = folder / "venv";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::string missing = tool.cli + " is installed through Python, which wasn't found. Install it first ("
        + PackageHint + "), then try again.";
    const auto probe = run("command -v python3", 20s);
    std::string interpreter;
    for (size_t start = 0; start <= probe.text.size();) {
        size_t end = probe.text.find('\n', start);
        if (end == std::string::npos)
            end = probe.text.size();
        const std::string line = platform::Text::trimWhitespace(probe.text.substr(start, end - start));
        if (!line.empty())
            interpreter = line;
        start = end + 1;
    }
    if (probe.code != 0 || interpreter.empty())
        return missing;
    const auto made = run("python3 -m venv " + CliTools::shellQuote(environment.string()), 120s);
    if (made.code != 0 || ::access((environment / "bin/python").c_str(), X_OK) != 0)
        return "Python couldn't make an environment for " + tool.cli + ": " + CliTools::reason(made.text);
    const auto pip = run(CliTools::shellQuote((environment / "bin/python").string())
                             + " -m pip install --disable-pip-version-check -q " + CliTools::shellQuote(tool.source),
                         360s);
    if (pip.code == 0)
        return std::nullopt;
    return "pip said: " + CliTools::reason(pip.text);
}

std::optional<std::string> installRelease(const CliTools::Tool& tool)
{
    // Only a pinned, checked download would be run; no row is pinned in this build.
    (void)tool.pin;
    return "Ostrel has no download for " + tool.cli + ".";
}

std::mutex& serviceLock(std::string_view service)
{
    static std::mutex guard;   // guards locks
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::lock_guard hold(guard);
    auto& slot = locks[std::string(service)];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

} // namespace

CliTools::InstallResult CliTools::install(std::string_view service, bool addToShellPathFlag, const Runner& given)
{
    const Tool* tool = toolFor(service);
    if (!tool)
        return {false, "Ostrel has no installer for this service's tool."};
    const Runner run = given ? given : Runner(loginShellRunner);
    std::lock_guard oneAtATime(serviceLock(service));
    std::optional<std::string> failure;
    if (const auto* brew = std::get_if<Brew>(&tool->way))
        failure = installBrew(*tool, brew->cask, run);
    else if (std::holds_alternative<Release>(tool->way))
        failure = installRelease(*tool);
    else if (std::holds_alternative<Npm>(tool->way))
        failure = installNpm(*tool, run);
    else
        failure = installVenv(*tool, run);
    if (failure)
        return {false, *failure};
    const auto found = findDir(*tool);
    if (!found)
        return {false, "The installer finished, but " + tool->cli + " still can't be found. Press Test login again, or restart Ostrel."};
    bool added = false;
    if (addToShellPathFlag && !std::holds_alternative<Brew>(tool->way)) {
        const char* shell = std::getenv("SHELL");
        try {
            added = addToShellPath(*found, tool->cli, shell && *shell ? shell : loginShell(), platform::Paths::home())
                        .has_value();
        } catch (const std::exception&) {
        }
    }
    return {true, tool->cli + " is installed"
                      + (added ? std::string(" and added to your shell's PATH (terminals opened from now on find it).")
                               : std::string("."))};
}

} // namespace ostrel::core
