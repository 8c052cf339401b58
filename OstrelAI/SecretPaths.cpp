#include "OstrelAI/SecretPaths.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::ai {

namespace SecretPaths {

namespace {

using platform::Text::lowercased;

const std::string InsideCredentials = "it is inside a folder that holds credentials";
const std::string SecretName = "its name says it holds a secret";
const std::string SecretFolder = "it is in a folder that holds secrets";
const std::string Unchecked = "its location could not be checked";

const std::vector<std::string>& secretFolderNames()
{
    static const std::vector<std::string> names = {".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker",
                                                   ".password-store", "keyrings", ".cloudflared", ".codex", ".claude",
                                                   ".pki", "secrets", "private", "keychains"};
    return names;
}

const platform::Regex& secretFileName()
{
    // Compiling a fixed pattern cannot fail: a fault here is a programming error.
    static const platform::Regex pattern(
        R"((^\.env(\..*)?$|\.pem$|\.key$|\.p12$|\.pfx$|\.jks$|\.keystore$|\.kdbx$|\.ovpn$|^id_[a-z0-9_]+$|^.*_rsa$|)"
        R"(^.*_ed25519$|credential|secret|token|passw|shadow|^\.netrc$|^\.git-credentials$|^\.pgpass$|^auth\.json$|)"
        R"(^\.npmrc$|^\.pypirc$|^htpasswd|^wp-config\.php$|^config\.json$))",
        platform::Regex::Option::CaseInsensitive);
    return pattern;
}

const std::vector<std::string>& absoluteSecretFolders()
{
    static const std::vector<std::string> folders = {"/etc/ssl/private", "/root", "/proc", "/sys"};
    return folders;
}

std::vector<std::string> namesOf(std::string_view path)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

bool nameLooksSecret(const std::string& name)
{
    try {
        return secretFileName().contains(name);
    } catch (const platform::RegexError&) {
        // Only a time-out can end here, on a name far past any real file name's length.
        return true;
    }
}

// The text rule: folder names and file names that say they hold secrets, and the system's
// own secret folders.
std::string why(const std::string& given)
{
    std::string path = given;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> names = namesOf(path);
    if (names.size() >= 2 && names[0] == "private" && (names[1] == "etc" || names[1] == "tmp" || names[1] == "var"))
        names.erase(names.begin());
    const auto& folders = secretFolderNames();
    for (const auto& name : names)
        if (std::find(folders.begin(), folders.end(), lowercased(name)) != folders.end())
            return InsideCredentials;
    if (!names.empty() && nameLooksSecret(names.back()))
        return SecretName;
    if (path.starts_with('/')) {
        std::string rebuilt = "/";
        for (size_t i = 0; i < names.size(); ++i)
            rebuilt += (i ? "/" : "") + names[i];
        for (const auto& folder : absoluteSecretFolders())
            if (rebuilt == folder || rebuilt.starts_with(folder + "/"))
                return SecretFolder;
    }
    return {};
}

constexpr int MaxLinks = 40;   // as the kernel's own limit on links in one lookup

// Where a start-up place is and what it does. `folder`: the place and everything in it.
struct StartUpPlace {
    std::string_view path;   // under the home folder, or absolute
    bool folder;
    std::string_view does;
};

constexpr std::string_view Shell = "It is one of your shell's start-up files: what it says runs as you in every new terminal.";
constexpr std::string_view Keys = "It sets the keys of programs that read lines (bash among them), and can make a key type a command.";
constexpr std::string_view Autostart = "Your desktop starts the programs it names each time you sign in.";
constexpr std::string_view Session = "Your desktop session runs it each time you sign in.";
constexpr std::string_view Environment = "It sets the environment of the programs your session starts.";
constexpr std::string_view Services = "Your user service manager starts the services and timers in it, as you.";
constexpr std::string_view SignIn = "It names the keys that may sign in to this computer as you over SSH.";
constexpr std::string_view SshSettings = "It tells ssh how to reach your servers, and can make ssh run commands.";
constexpr std::string_view SshLogin = "This computer's SSH server runs it or follows it at every sign-in as you.";
constexpr std::string_view Trust = "It holds the servers ssh trusts: an entry in it lets a machine pass for one of your servers.";
constexpr std::string_view Git = "git follows it in every repository, and it can make git run commands.";
constexpr std::string_view OnPath = "It is a folder on your PATH: a program put there runs in place of the one you meant.";
constexpr std::string_view System = "It is one of this computer's start-up files or settings: the system runs or follows it for every account.";

constexpr StartUpPlace HomeStartUp[] = {
    {".bashrc", false, Shell}, {".bash_profile", false, Shell}, {".bash_login", false, Shell},
    {".bash_logout", false, Shell}, {".bash_aliases", false, Shell}, {".profile", false, Shell},
    {".zshrc", false, Shell}, {".zshenv", false, Shell}, {".zprofile", false, Shell}, {".zlogin", false, Shell},
    {".zlogout", false, Shell}, {".kshrc", false, Shell}, {".mkshrc", false, Shell}, {".cshrc", false, Shell},
    {".tcshrc", false, Shell}, {".login", false, Shell}, {".logout", false, Shell}, {".config/fish", true, Shell},
    {".config/nushell", true, Shell}, {".inputrc", false, Keys},
    {".config/autostart", true, Autostart}, {".config/autostart-scripts", true, Autostart},
    {".kde/Autostart", true, Autostart}, {".config/plasma-workspace", true, Session}, {".xinitrc", false, Session},
    {".xsession", false, Session}, {".xsessionrc", false, Session}, {".xprofile", false, Session},
    {".config/environment.d", true, Environment}, {".pam_environment", false, Environment},
    {".config/systemd", true, Services}, {".local/share/systemd", true, Services},
    {".ssh/authorized_keys", false, SignIn}, {".ssh/authorized_keys2", false, SignIn},
    {".ssh/config", false, SshSettings}, {".ssh/config.d", true, SshSettings}, {".ssh/rc", false, SshLogin},
    {".ssh/environment", false, SshLogin}, {".ssh/known_hosts", false, Trust}, {".ssh/known_hosts2", false, Trust},
    {".gitconfig", false, Git}, {".config/git", true, Git},
    {".local/bin", true, OnPath}, {"bin", true, OnPath},
};

constexpr StartUpPlace SystemStartUp[] = {
    {"/etc/profile", false, System}, {"/etc/profile.d", true, System}, {"/etc/bash.bashrc", false, System},
    {"/etc/zsh", true, System}, {"/etc/environment", false, System}, {"/etc/xdg", true, System},
    {"/etc/systemd", true, System}, {"/etc/cron.d", true, System}, {"/etc/crontab", false, System},
    {"/etc/cron.hourly", true, System}, {"/etc/cron.daily", true, System}, {"/etc/cron.weekly", true, System},
    {"/etc/cron.monthly", true, System}, {"/etc/rc.local", false, System}, {"/etc/init.d", true, System},
    {"/etc/ssh", true, System}, {"/etc/sudoers", false, System}, {"/etc/sudoers.d", true, System},
    {"/etc/pam.d", true, System}, {"/etc/ld.so.preload", false, System}, {"/etc/security", true, System},
    {"/usr/local/bin", true, OnPath}, {"/usr/local/sbin", true, OnPath},
};

// `path` without a trailing "/", backslashes read as "/".
std::string plain(std::string_view given)
{
    std::string path(given);
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether `path` is `folder` or inside it, without letter case.
bool within(const std::string& path, const std::string& folder)
{
    if (folder.empty())
        return false;
    const std::string lowered = lowercased(path);
    const std::string place = lowercased(plain(folder));
    return lowered == place || lowered.starts_with(place == "/" ? place : place + "/");
}

// `path` below `home`, or none.
std::optional<std::string> belowHome(const std::string& path, const std::string& home)
{
    if (home.empty() || !within(path, home) || lowercased(path) == lowercased(plain(home)))
        return std::nullopt;
    return path.substr(plain(home) == "/" ? 1 : plain(home).size() + 1);
}

std::optional<std::string_view> startUpPlace(const std::string& path, const std::optional<std::string>& relative)
{
    const auto matches = [](const std::string& candidate, const StartUpPlace& place) {
        const std::string where(place.path);
        return place.folder ? within(candidate, where) : lowercased(candidate) == lowercased(where);
    };
    if (relative)
        for (const auto& place : HomeStartUp)
            if (matches(*relative, place))
                return place.does;
    for (const auto& place : SystemStartUp)
        if (matches(path, place))
            return place.does;
    return std::nullopt;
}

} // namespace

std::optional<std::string> resolvedLocal(std::string_view given)
{
    if (given.empty() || given.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::error_code error;
    std::filesystem::path full = std::filesystem::path(std::string(given));
    if (full.is_relative()) {
        full = std::filesystem::current_path(error) / full;
        if (error)
            return std::nullopt;
    }
    // The names still to walk, front first; `done` has no link in it and exists so far.
    std::vector<std::string> pending = namesOf(full.string());
    std::reverse(pending.begin(), pending.end());
    std::string done = "/";
    bool exists = true;
    int links = 0;
    const auto join = [](const std::string& folder, const std::string& name) {
        return folder == "/" ? "/" + name : folder + "/" + name;
    };
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            // The kernel looks a name up before it steps out of it: past a name that is not
            // there the path names nothing, and the links after it would go unresolved.
            if (!exists)
                return std::nullopt;
            done = std::filesystem::path(done).parent_path().string();
            continue;
        }
        const std::string next = join(done, name);
        struct stat info {};
        if (!exists || ::lstat(next.c_str(), &info) != 0) {
            exists = false;     // what follows does not exist yet: taken as written
            done = next;
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            done = next;
            continue;
        }
        if (++links > MaxLinks)
            return std::nullopt;
        std::string target(4096, '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0 || size_t(length) >= target.size())
            return std::nullopt;
        target.resize(size_t(length));
        if (target.front() == '/')
            done.assign(1, '/');   // (assigning "/" trips a false -Wrestrict in g++ 12)
        auto names = namesOf(target);
        pending.insert(pending.end(), names.rbegin(), names.rend());
    }
    return done;
}

const std::vector<std::string>& homeSecretFolders()
{
    static const std::vector<std::string> folders = {
        ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".config/gh", ".config/gcloud", ".password-store",
        ".local/share/keyrings", ".cloudflared", ".codex", ".claude", ".mozilla", ".config/google-chrome",
        ".config/chromium", ".config/BraveSoftware", ".pki", "Library/Keychains", "Library/Cookies", "Library/Safari",
        "Library/Application Support/Google/Chrome", "Library/Application Support/Chromium",
        "Library/Application Support/BraveSoftware", "Library/Application Support/Microsoft Edge",
        "Library/Application Support/Firefox", "Library/Application Support/Arc",
        "Library/Application Support/com.apple.TCC", "Library/Application Support/1Password",
        "Library/Group Containers/2BUA8C4S2C.com.1password",
        // The application's own data folder (Paths::dataFolder's default under home).
        ".local/share/Ostrel"};
    return folders;
}

Judgement judge(std::string_view given, Use use, const Where& where)
{
    if (given.empty() || given.find('\0') != std::string_view::npos)
        return {Verdict::Secret, Unchecked};
    const std::string path = plain(given);
    for (const auto& folder : where.ownFolders)
        if (within(path, folder))
            return {Verdict::Secret, std::string(OwnFolder)};
    const auto relative = belowHome(path, where.home);
    const auto startUp = startUpPlace(path, relative);
    // A key folder's sign-in files are start-up places to write over, and as secret as the
    // keys beside them to read.
    const bool signInFile = relative && startUp && within(*relative, ".ssh");
    if (signInFile && use == Use::Write)
        return {Verdict::StartUp, std::string(*startUp)};
    if (relative)
        for (const auto& folder : homeSecretFolders())
            if (within(*relative, folder))
                return {Verdict::Secret, within(*relative, ".ssh") ? InsideCredentials : SecretFolder};
    if (std::string reason = why(path); !reason.empty())
        return {Verdict::Secret, std::move(reason)};
    if (startUp)
        return {Verdict::StartUp, std::string(*startUp)};
    return {};
}

Judgement judgeLocal(std::string_view path, Use use, const Where& where)
{
    const auto full = resolvedLocal(path);
    if (!full)
        return {Verdict::Secret, Unchecked};
    Where resolved;
    resolved.home = resolvedLocal(where.home).value_or(where.home);
    for (const auto& folder : where.ownFolders)
        resolved.ownFolders.push_back(resolvedLocal(folder).value_or(folder));
    return judge(*full, use, resolved);
}

} // namespace SecretPaths

} // namespace ostrel::ai
