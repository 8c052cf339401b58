#include "OstrelAppCore/Accounts/CliTools.h"

#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Process.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

// Kept of each output stream of a login-shell run; past it the run goes on and the rest is
// dropped.
constexpr size_t MaxShellOutput = 1 << 20;
// A shell profile is the person's own text; anything larger is not one Ostrel edits.
constexpr size_t MaxProfileBytes = 4 << 20;

std::mutex rootLock;   // guards rootOverride
std::optional<fs::path> rootOverride;

std::optional<std::string> processPath()
{
    const char* value = std::getenv("PATH");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool isExecutableFile(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::string trimmedBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

} // namespace

const std::vector<CliTools::Tool>& CliTools::tools()
{
    return CliToolList::all();
}

const CliTools::Tool* CliTools::toolFor(std::string_view service)
{
    for (const auto& tool : tools())
        if (tool.service == service)
            return &tool;
    return nullptr;
}

fs::path CliTools::root()
{
    std::lock_guard guard(rootLock);
    return rootOverride ? *rootOverride : platform::Paths::dataFolder() / "tools";
}

void CliTools::setRoot(std::optional<fs::path> folder)
{
    std::lock_guard guard(rootLock);
    rootOverride = std::move(folder);
}

std::vector<std::string> CliTools::brewDirs()
{
    return {"/home/linuxbrew/.linuxbrew/bin", (platform::Paths::home() / ".linuxbrew/bin").string()};
}

std::vector<std::string> CliTools::pathDirs(const std::optional<std::string>& path)
{
    std::vector<std::string> dirs;
    if (!path)
        return dirs;
    size_t start = 0;
    while (start <= path->size()) {
        size_t end = path->find(':', start);
        if (end == std::string::npos)
            end = path->size();
        std::string piece = trimmedBlanks(std::string_view(*path).substr(start, end - start));
        if (!piece.empty())
            dirs.push_back(std::move(piece));
        start = end + 1;
    }
    return dirs;
}

std::vector<std::string> CliTools::ownDirs(const Tool& tool)
{
    const fs::path folder = root() / tool.service;
    if (std::holds_alternative<Brew>(tool.way))
        return brewDirs();
    if (std::holds_alternative<Npm>(tool.way))
        return {(folder / "node_modules/.bin").string()};
    if (std::holds_alternative<Venv>(tool.way))
        return {(folder / "venv/bin").string()};
    return {folder.string()};
}

std::optional<std::string> CliTools::findDir(const Tool& tool, const std::optional<std::string>& path)
{
    std::vector<std::string> names{tool.cli};
    names.insert(names.end(), tool.altPrograms.begin(), tool.altPrograms.end());
    std::vector<std::string> folders = ownDirs(tool);
    for (auto& dir : pathDirs(path ? path : processPath()))
        folders.push_back(std::move(dir));
    for (const auto& folder : folders) {
        if (folder.empty())
            continue;
        for (const auto& name : names)
            if (isExecutableFile(fs::path(folder) / name))
                return folder;
    }
    return std::nullopt;
}

bool CliTools::isInstalled(std::string_view service)
{
    const Tool* tool = toolFor(service);
    return !tool || findDir(*tool).has_value();
}

std::optional<std::string> CliTools::pathFor(std::string_view service, const std::optional<std::string>& path)
{
    const std::string searched = path ? *path : processPath().value_or("/usr/bin:/bin:/usr/sbin:/sbin");
    const Tool* tool = toolFor(service);
    if (!tool)
        return std::nullopt;
    const auto found = findDir(*tool, searched);
    if (!found)
        return std::nullopt;
    const auto dirs = pathDirs(searched);
    if (std::find(dirs.begin(), dirs.end(), *found) != dirs.end() || std::holds_alternative<Brew>(tool->way))
        return std::nullopt;
    return *found + ":" + searched;
}

size_t CliTools::searchedFolderCount(std::string_view service, const std::optional<std::string>& path)
{
    std::set<std::string> folders;
    if (const Tool* tool = toolFor(service))
        for (auto& dir : ownDirs(*tool))
            folders.insert(std::move(dir));
    for (auto& dir : brewDirs())
        folders.insert(std::move(dir));
    for (auto& dir : pathDirs(path ? path : processPath()))
        folders.insert(std::move(dir));
    return folders.size();
}

std::string CliTools::shellQuote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string CliTools::loginShell()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell
        && isExecutableFile(found->pw_shell))
        return found->pw_shell;
    return "/bin/sh";   // Debian has no /bin/zsh by default
}

CliTools::RunResult CliTools::loginShellRunner(const std::string& commandLine, std::chrono::seconds limit)
{
    platform::ProcessSpec spec{loginShell(), {}};
    spec.argumentZero = spec.program.string();   // the shell's $0, which a command line may print
    const std::string name = spec.program.filename().string();
    if (name != "sh" && name != "dash")
        spec.arguments.push_back("-l");
    spec.arguments.insert(spec.arguments.end(), {"-c", commandLine});
    platform::ProcessOptions options;
    options.timeout = limit;
    options.maxOutput = MaxShellOutput;
    options.pastLimit = platform::ProcessOptions::PastLimit::Drain;
    platform::ProcessResult result;
    try {
        result = platform::Process::run(spec, options);
    } catch (const platform::ProcessStartError&) {
        return {-1, "couldn't start the shell: " + std::string(std::strerror(ENOENT))};
    } catch (const TimeoutError&) {
        return {-1, "it didn't finish in time."};
    }
    return {result.status.code.value_or(-1),
            platform::Text::trimWhitespaceAndNewlines(platform::Text::repairUtf8(result.output + result.errors))};
}

std::string CliTools::reason(const std::string& text)
{
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty())
        return "it gave no reason.";
    const std::u16string wide = platform::Text::toUtf16(trimmed);
    if (wide.size() > 400)
        return platform::Text::toUtf8(wide.substr(0, 400)) + "\u2026";
    std::string oneLine = trimmed;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    return oneLine;
}

std::optional<fs::path> CliTools::profileFile(const std::string& shell, const fs::path& home)
{
    const std::string name = fs::path(shell).filename().string();
    if (name == "zsh")
        return home / ".zprofile";
    if (name == "bash") {
        // A new ~/.bash_profile would stop bash from reading ~/.profile.
        std::error_code error;
        if (fs::exists(fs::symlink_status(home / ".bash_profile", error)))
            return home / ".bash_profile";
        return home / ".profile";
    }
    return std::nullopt;
}

std::optional<std::string> CliTools::profileAdding(const std::string& text, const std::string& dir, const std::string& cli)
{
    std::string escaped;
    for (char c : dir) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            escaped += '\\';
        escaped += c;
    }
    const std::string line = "export PATH=\"" + escaped + ":$PATH\"";
    if (text.find(line) != std::string::npos)
        return std::nullopt;
    std::string result = text;
    if (!result.empty() && result.back() != '\n')
        result += '\n';
    result += "# Added by Ostrel so any terminal finds " + cli + ". Delete these two lines to undo.\n";
    result += line + "\n";
    return result;
}

std::optional<fs::path> CliTools::addToShellPath(const std::string& dir, const std::string& cli, const std::string& shell,
                                                 const fs::path& home)
{
    const auto profile = profileFile(shell, home);
    if (!profile)
        return std::nullopt;
    // A symlinked profile (a dotfiles repository) is written through to its target.
    std::error_code error;
    fs::path target = *profile;
    if (fs::is_symlink(fs::symlink_status(*profile, error)))
        target = fs::weakly_canonical(*profile, error);
    // A profile that is there but can't be read (a FIFO, no permission) is never replaced.
    std::optional<std::string> text;
    try {
        text = platform::Files::readOutsideText(target, MaxProfileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto updated = profileAdding(text.value_or(""), dir, cli);
    if (!updated)
        return std::nullopt;
    platform::Files::writeAtomic(target, *updated, platform::Files::modeOf(target).value_or(0644));
    return *profile;
}

std::optional<CliTools::Asset> CliTools::pickAsset(std::string_view releaseJson, const std::string& pattern,
                                                   const std::string& webHost)
{
    try {
        const auto json = data::JSONValue::parse(releaseJson);
        const auto* object = json.objectValue();
        const auto* assets = object ? object->find("assets") : nullptr;
        if (!assets || !assets->arrayValue())
            return std::nullopt;
        const platform::Regex match(pattern, platform::Regex::Option::CaseInsensitive);
        for (const auto& element : *assets->arrayValue()) {
            const auto* asset = element.objectValue();
            if (!asset)
                continue;
            const auto* name = asset->find("name");
            const auto* address = asset->find("browser_download_url");
            if (!name || !address || !name->stringValue() || !address->stringValue())
                continue;
            const auto url = platform::Url::parse(*address->stringValue());
            if (!match.contains(*name->stringValue()) || !url || url->scheme != "https"
                || platform::Text::asciiLowercased(url->host) != platform::Text::asciiLowercased(webHost))
                continue;
            return Asset{*name->stringValue(), *address->stringValue()};
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace ostrel::core
