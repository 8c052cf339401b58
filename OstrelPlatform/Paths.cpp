#include "OstrelPlatform/Paths.h"

#include "OstrelPlatform/Files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace ostrel::platform::Paths {

namespace {

constexpr const char* AppFolder = "Ostrel";

// The base directory specification ignores relative values, so they are not trusted either.
std::filesystem::path fromEnvironment(const char* name, const std::filesystem::path& fallback)
{
    const char* value = std::getenv(name);
    if (value && *value) {
        std::filesystem::path path(value);
        if (path.is_absolute())
            return path;
    }
    return fallback;
}

std::filesystem::path created(std::filesystem::path folder)
{
    Files::ensureFolder(folder, 0700);
    return folder;
}

std::mutex confinement;                    // guards confined
std::optional<std::filesystem::path> confined;

// A private folder is a real folder (not a link), owned by this user, that nobody else may use.
bool isPrivateFolder(const std::filesystem::path& path, struct stat& info)
{
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & 077) == 0;
}

} // namespace

std::filesystem::path home()
{
    if (const char* value = std::getenv("HOME"); value && *value)
        return value;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_dir)
        return found->pw_dir;
    throw FileError("The home folder of this user could not be found.");
}

void confine(std::optional<std::filesystem::path> root)
{
    std::lock_guard lock(confinement);
    confined = std::move(root);
}

std::optional<std::filesystem::path> confinedRoot()
{
    std::lock_guard lock(confinement);
    return confined;
}

std::filesystem::path dataFolder()
{
    if (const auto root = confinedRoot())
        return created(*root / "data");
    return created(fromEnvironment("XDG_DATA_HOME", home() / ".local/share") / AppFolder);
}

std::filesystem::path logsFolder()
{
    if (const auto root = confinedRoot())
        return created(*root / "logs");
    return created(fromEnvironment("XDG_STATE_HOME", home() / ".local/state") / AppFolder / "logs");
}

namespace {

// One of the person's named folders, as `xdg-user-dir` finds it: $XDG_<NAME>_DIR, else the
// line user-dirs.dirs (in $XDG_CONFIG_HOME) has for it, else ~/<fallback>.
std::filesystem::path userFolder(const std::string& name, const std::string& fallbackName)
{
    if (const auto root = confinedRoot())
        return *root / fallbackName;
    const std::filesystem::path fallback = home() / fallbackName;
    const std::string variable = "XDG_" + name + "_DIR";
    if (const auto named = fromEnvironment(variable.c_str(), {}); !named.empty())
        return named;
    // Lines such as XDG_DOCUMENTS_DIR="$HOME/Documents": absolute, or relative to $HOME.
    std::optional<std::string> text;
    try {
        text = Files::readOutsideText(configHome() / "user-dirs.dirs", 1 << 20);
    } catch (const FileError&) {
    }
    std::istringstream dirs(text.value_or(""));
    std::string line;
    const std::string key = variable + "=";
    while (std::getline(dirs, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            return fallback;
        value = value.substr(1, value.size() - 2);
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        if (value == "$HOME")
            return fallback;   // the home folder itself: the folder is switched off
        std::filesystem::path path;
        if (value.rfind("$HOME/", 0) == 0)
            path = home() / value.substr(6);
        else if (!value.empty() && value.front() == '/')
            path = value;
        else
            return fallback;
        return path;
    }
    return fallback;
}

} // namespace

std::filesystem::path documentsFolder()
{
    return userFolder("DOCUMENTS", "Documents");
}

std::filesystem::path downloadsFolder()
{
    return userFolder("DOWNLOAD", "Downloads");
}

std::filesystem::path sessionsFolder()
{
    return created(documentsFolder() / "Ostrel Sessions");
}

std::filesystem::path configHome()
{
    if (const auto root = confinedRoot())
        return *root / "config";
    return fromEnvironment("XDG_CONFIG_HOME", home() / ".config");
}

std::filesystem::path configFolder()
{
    return created(configHome() / AppFolder);
}

std::optional<std::filesystem::path> runtimeFolder()
{
    struct stat info {};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path path(runtime);
        if (path.is_absolute() && isPrivateFolder(path, info))
            return path;
    }
    return std::nullopt;
}

std::filesystem::path privateTemp()
{
    struct stat info {};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path path(runtime);
        if (path.is_absolute() && isPrivateFolder(path, info))
            return path;
        syslog(LOG_WARNING, "ostrel: XDG_RUNTIME_DIR %s is not a private folder; not used", runtime);
    }
    // /tmp is shared: a name there that anyone could guess could be taken first, so the folder
    // gets a random one from mkdtemp, recorded in the (unconfined) data folder for the next
    // call and the next run, and checked for owner, mode and links on every use. A recorded
    // folder that is gone or not ours any more (after a reboot someone may take its name) is
    // simply replaced by a new one.
    static std::mutex making;
    std::lock_guard lock(making);
    std::error_code ignored;
    auto base = std::filesystem::temp_directory_path(ignored);
    if (base.empty())
        base = "/tmp";
    // "/tmp/", "/tmp//" and "/tmp/./" are /tmp: the recorded folder's parent is compared with it.
    base = base.lexically_normal();
    if (!base.has_filename() && base.has_relative_path())
        base = base.parent_path();
    const auto record = created(fromEnvironment("XDG_DATA_HOME", home() / ".local/share") / AppFolder) / "private-temp";
    std::optional<std::string> text;
    try {
        text = Files::readText(record);
    } catch (const FileError&) {
    }
    if (text) {
        const std::filesystem::path recorded(*text);
        if (recorded.is_absolute() && recorded.parent_path() == base && isPrivateFolder(recorded, info))
            return recorded;
    }
    std::string pattern = (base / ("ostrel-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        syslog(LOG_ERR, "ostrel: could not make a private folder in %s: %m", base.c_str());
        throw FileError("The private temporary folder could not be created.");
    }
    const std::filesystem::path path(pattern);
    try {
        Files::writeAtomic(record, std::string_view(path.string()), 0600);
    } catch (const FileError&) {
        // Unrecorded, the folder still serves this call; the next makes another.
    }
    return path;
}

std::vector<std::filesystem::path> ownFolders()
{
    std::vector<std::filesystem::path> folders;
    const auto add = [&](std::filesystem::path folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    };
    // The person's own, also while the demo keeps its files elsewhere.
    add(fromEnvironment("XDG_DATA_HOME", home() / ".local/share") / AppFolder);
    add(fromEnvironment("XDG_STATE_HOME", home() / ".local/state") / AppFolder);
    add(fromEnvironment("XDG_CONFIG_HOME", home() / ".config") / AppFolder);
    if (const auto root = confinedRoot())
        add(*root);
    try {
        add(privateTemp());
    } catch (const FileError&) {
        // Without one, nothing of Ostrel's is there to keep out.
    }
    return folders;
}

} // namespace ostrel::platform::Paths
