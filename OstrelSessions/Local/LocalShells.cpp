#include "OstrelSessions/Local/LocalShells.h"

#include <fstream>
#include <set>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string trimSpacesAndTabs(const std::string& line)
{
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> listedShells(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        line = trimSpacesAndTabs(line);
        if (!line.empty() && line[0] == '/')
            paths.push_back(line);
    }
    return paths;
}

std::string fileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

LocalShellOptions LocalShellProfile::options(int64_t cols, int64_t rows, std::optional<std::string> workingDirectory) const
{
    LocalShellOptions result;
    result.executable = executable;
    result.arguments = arguments;
    result.loginShell = true;
    result.columns = cols;
    result.rows = rows;
    result.workingDirectory = std::move(workingDirectory);
    return result;
}

ShellSources ShellSources::system()
{
    ShellSources sources;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell)
        sources.loginShell = entry->pw_shell;
    sources.knownPlaces = {"/opt/homebrew/bin/fish", "/usr/local/bin/fish", "/opt/homebrew/bin/bash",
                           "/opt/homebrew/bin/nu", "/opt/homebrew/bin/pwsh", "/usr/local/bin/pwsh"};
    return sources;
}

std::vector<LocalShellProfile> LocalShells::discover(const ShellSources& sources)
{
    std::vector<std::string> candidates;
    if (sources.loginShell)
        candidates.push_back(*sources.loginShell);
    for (auto& path : listedShells(sources.shellsFile))
        candidates.push_back(std::move(path));
    candidates.insert(candidates.end(), sources.knownPlaces.begin(), sources.knownPlaces.end());

    // Shells not fit for a terminal tab, restricted shells, and programs /etc/shells lists
    // that are not shells at all (terminal multiplexers, the refusing login programs).
    static const std::set<std::string> neverOffered = {"csh", "tcsh", "ksh", "dash", "rbash", "rksh", "rzsh",
                                                       "git-shell", "tmux", "screen", "nologin", "false"};
    std::set<std::string> taken;
    std::vector<LocalShellProfile> profiles;
    for (const auto& path : candidates) {
        if (!isExecutableFile(path))
            continue;
        const std::string id = fileName(path);
        if (taken.contains(id) || neverOffered.contains(id))
            continue;
        taken.insert(id);
        const std::string name = id == "pwsh" ? "PowerShell" : id == "nu" ? "Nushell" : id;
        profiles.push_back({id, name, path, id == "pwsh" ? std::vector<std::string>{"-NoLogo"} : std::vector<std::string>{}});
    }
    return profiles;
}

LocalShellProfile LocalShells::defaultProfile(const ShellSources& sources)
{
    auto profiles = discover(sources);
    if (!profiles.empty())
        return profiles.front();
    return {"sh", "sh", "/bin/sh", {}};
}

} // namespace ostrel::sessions
