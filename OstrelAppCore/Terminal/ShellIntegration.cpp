#include "OstrelAppCore/Terminal/ShellIntegration.h"

#include "OstrelData/Guid.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

// The marks carry the tab's secret ($OSTREL_MARK, given to this shell alone), so the tab tells
// them from the same sequences in any output.
const std::string Markers = R"('\033]133;D;%s;k=%s\007\033]7;file://%s%s\007\033]133;A;k=%s\007')";
const std::string ZshHook = R"(  __ostrel_pc() { local e=$?; printf )" + Markers + R"( "$e" "$OSTREL_MARK" "$HOST" "$PWD" "$OSTREL_MARK"; })" "\n"
    R"(  case " ${precmd_functions[*]} " in *" __ostrel_pc "*) ;; *) precmd_functions+=(__ostrel_pc);; esac)" "\n";

// The folder must be a real folder of ours that nobody else can enter.
bool isPrivateFolder(const fs::path& folder)
{
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 0077) == 0;
}

bool writeNoFollow(const fs::path& path, const std::string& text)
{
    // Replace through a fresh temporary so a link planted at the name is never written through.
    const fs::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

const std::string ShellIntegration::remoteScript =
    "if [ -n \"$BASH_VERSION\" ]; then\n"
    R"(  __ostrel_pc() { local e=$?; printf )" + Markers + R"( "$e" "$OSTREL_MARK" "$HOSTNAME" "$PWD" "$OSTREL_MARK"; return $e; })" "\n"
    R"(  case "$PROMPT_COMMAND" in *__ostrel_pc*) ;; *) PROMPT_COMMAND="__ostrel_pc${PROMPT_COMMAND:+;$PROMPT_COMMAND}";; esac)" "\n"
    "elif [ -n \"$ZSH_VERSION\" ]; then\n"
    + ZshHook +
    "fi\n"
    R"(printf '\033[1A\033[2K')" "\n";

const std::string ShellIntegration::installCommand =
    "mkdir -p ~/.cache/ostrel && cat > ~/.cache/ostrel/init.sh <<'OSTREL_EOF'\n" + remoteScript + "OSTREL_EOF";

std::string ShellIntegration::sourceLine(const std::string& markToken)
{
    return " OSTREL_MARK=" + markToken + "; . ~/.cache/ostrel/init.sh\r";
}


const std::string ShellIntegration::zshEnvFile =
    R"(if [ -n "${OSTREL_ZDOTDIR_WAS+x}" ]; then ZDOTDIR="$OSTREL_ZDOTDIR_WAS"; else unset ZDOTDIR; fi)" "\n"
    "unset OSTREL_ZDOTDIR_WAS\n"
    R"([ -f "${ZDOTDIR:-$HOME}/.zshenv" ] && . "${ZDOTDIR:-$HOME}/.zshenv")" "\n"
    "if [[ -o interactive ]]; then\n"
    + ZshHook +
    "fi\n";

const std::string ShellIntegration::bashPromptCommand =
    "printf " + Markers + R"( "$?" "$OSTREL_MARK" "$HOSTNAME" "$PWD" "$OSTREL_MARK")";

bool ShellIntegration::supports(std::string_view remoteShell)
{
    const std::string name = platform::Text::trimWhitespaceAndNewlines(remoteShell);
    return name == "bash" || name == "zsh";
}

std::optional<ShellIntegration::Environment> ShellIntegration::localEnvironment(
    std::string_view shellName, const Environment& current, const std::optional<fs::path>& folder)
{
    if (shellName == "bash")
        return Environment{{"PROMPT_COMMAND", bashPromptCommand}};
    if (shellName != "zsh")
        return std::nullopt;
    fs::path dir;
    try {
        dir = folder ? *folder : platform::Paths::privateTemp() / "ostrel-zsh";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!isPrivateFolder(dir))
        return std::nullopt;
    const fs::path file = dir / ".zshenv";
    std::optional<std::string> existing;
    try {
        existing = platform::Files::readText(file);
    } catch (const std::exception&) {
    }
    if (existing != zshEnvFile && !writeNoFollow(file, zshEnvFile))
        return std::nullopt;
    Environment out{{"ZDOTDIR", dir.string()}};
    if (const auto was = current.find("ZDOTDIR"); was != current.end())
        out["OSTREL_ZDOTDIR_WAS"] = was->second;
    return out;
}

namespace {

struct Pending {
    std::mutex mutex;   // guards maps
    std::map<std::string, ShellIntegration::Environment> maps;
};

Pending& pending()
{
    static Pending state;
    return state;
}

} // namespace

std::string SessionEnv::put(ShellIntegration::Environment environment)
{
    const std::string key = data::Guid::random().compact();
    auto& state = pending();
    std::lock_guard lock(state.mutex);
    state.maps[key] = std::move(environment);
    return key;
}

std::optional<ShellIntegration::Environment> SessionEnv::take(const std::optional<std::string>& key)
{
    if (!key)
        return std::nullopt;
    auto& state = pending();
    std::lock_guard lock(state.mutex);
    const auto found = state.maps.find(*key);
    if (found == state.maps.end())
        return std::nullopt;
    auto environment = std::move(found->second);
    state.maps.erase(found);
    return environment;
}

} // namespace ostrel::core
