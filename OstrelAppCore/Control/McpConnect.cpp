#include "OstrelAppCore/Control/McpConnect.h"

#include "OstrelAppCore/Control/McpConnectEdits.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ostrel::core::McpConnect {

namespace fs = std::filesystem;

namespace {

constexpr const char* TempSuffix = ".ostrel-tmp";

bool isFolder(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

bool present(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

fs::path configHome(const std::string& home)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute() && fs::path(home) == platform::Paths::home())
        return xdg;
    return fs::path(home) / ".config";
}

// The file's bytes; zero bytes when it is missing or can't be read.
Bytes readOrEmpty(const std::string& path)
{
    try {
        return readConfig(path).value_or(Bytes{});
    } catch (const platform::FileError&) {
        return {};
    }
}

std::string systemText(int code)
{
    return std::generic_category().message(code);
}

std::string invalidJson(const std::string& path)
{
    return path + " isn't valid JSON, so Ostrel left it alone. Fix or remove that file, or add Ostrel by hand.";
}

std::string invalidToml(const std::string& path)
{
    return path + " isn't valid TOML, so Ostrel left it alone. Fix or remove that file, or add Ostrel by hand.";
}

// Creates the missing folders above `file`, 0700 each; folders that exist are left alone
// (they may be other programs' shared ones).
void makeParents(const fs::path& file)
{
    const fs::path parent = file.parent_path();
    if (parent.empty() || isFolder(parent))
        return;
    makeParents(parent);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        throw platform::FileError("Couldn't create the folder " + parent.string() + ": " + systemText(errno) + ".");
}

// A new file with exactly these bytes and mode; false (and no file) on failure.
bool createFile(const fs::path& path, ByteView bytes, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0)
        return false;
    const bool ok = platform::Files::writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
    }
    return ok;
}

// The file as it was before Ostrel first changed it; made once, never replaced.
void backUp(const fs::path& real, const std::string& path, mode_t mode)
{
    const fs::path backup = path + backupSuffix;
    struct stat info {};
    if (::lstat(backup.c_str(), &info) == 0)
        return;
    const auto bytes = readConfig(real);
    if (!bytes)
        return;
    if (!createFile(backup, *bytes, mode) && errno != EEXIST)
        throw platform::FileError("Couldn't make the backup " + backup.string() + ": " + systemText(errno) + ".");
}

void syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::vector<Target> targets(const std::string& home)
{
    const fs::path h(home);
    const fs::path desktop = configHome(home) / "Claude";
    return {
        {"claude-code", "Claude Code", (h / ".claude.json").string(),
         present(h / ".claude.json") || isFolder(h / ".claude"), "Start a new Claude Code session afterwards.", false},
        {"claude-desktop", "Claude Desktop", (desktop / "claude_desktop_config.json").string(), isFolder(desktop),
         "Quit Claude Desktop completely and open it again.", false},
        {"codex", "Codex and the ChatGPT desktop app", (h / ".codex" / "config.toml").string(), isFolder(h / ".codex"),
         "Start a new Codex session, or restart the ChatGPT desktop app.", true},
        {"cursor", "Cursor", (h / ".cursor" / "mcp.json").string(), isFolder(h / ".cursor"), "Restart Cursor.", false},
    };
}

std::optional<Bytes> readConfig(const std::string& path)
{
    return platform::Files::readOutside(path, maxConfigBytes);
}

State status(const Target& target, const std::string& exe)
{
    if (!present(target.path) && !target.installed)
        return State::NotInstalled;
    const Bytes bytes = readOrEmpty(target.path);
    const auto command = target.toml ? detail::tomlCommand(detail::tomlLines(bytes)) : detail::jsonCommand(bytes);
    if (!command)
        return State::NotConnected;
    // Exact: Linux file systems tell letter case apart, so another case is another program.
    return *command == exe ? State::Connected : State::WrongPath;
}

void add(const Target& target, const std::string& exe)
{
    if (target.toml && exe.find('\'') != std::string::npos)
        throw Failure("The path to Ostrel contains an apostrophe, which Codex's settings file can't hold here. "
                      "Add Ostrel by hand.");
    const auto was = readConfig(target.path);
    const ByteView bytes = was ? ByteView(*was) : ByteView();
    const auto changed = target.toml ? detail::tomlAdding(bytes, exe) : detail::jsonAdding(bytes, exe);
    if (!changed)
        throw Failure(target.toml ? invalidToml(target.path) : invalidJson(target.path));
    write(target.path, *changed, was);
}

void remove(const Target& target)
{
    const auto was = readConfig(target.path);
    if (!was)
        return;
    const auto changed = target.toml ? detail::tomlRemoving(*was) : detail::jsonRemoving(*was);
    if (!changed)
        throw Failure(target.toml ? invalidToml(target.path) : invalidJson(target.path));
    write(target.path, *changed, was);
}

void write(const std::string& path, ByteView bytes, const std::optional<Bytes>& was)
{
    const bool there = present(path);
    if (there && was && std::equal(bytes.begin(), bytes.end(), was->begin(), was->end()))
        return;
    fs::path real = path;
    if (there) {
        std::error_code error;
        const auto resolved = fs::canonical(path, error);
        if (!error)
            real = resolved;
    }
    makeParents(real);
    mode_t mode = 0600;
    if (there) {
        struct stat info {};
        if (::stat(real.c_str(), &info) == 0)
            mode = info.st_mode & 0777;
        backUp(real, path, mode);
    }
    const fs::path temp = real.string() + TempSuffix;
    ::unlink(temp.c_str());
    if (!createFile(temp, bytes, mode))
        throw Failure("Ostrel couldn't write " + path + ".");
    if (::rename(temp.c_str(), real.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw Failure("Ostrel couldn't write " + path + ": " + systemText(code) + ".");
    }
    syncFolder(real.parent_path());
}

std::string runningExecutable()
{
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/self/exe", error);
    return error || exe.empty() ? std::string(installedExecutable) : exe.string();
}

} // namespace ostrel::core::McpConnect
