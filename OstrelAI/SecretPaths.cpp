#include "OstrelAI/SecretPaths.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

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

// Absolute, normalised and with links resolved as far as the path exists; no trailing "/".
std::optional<std::string> resolved(std::string_view path)
{
    std::error_code error;
    std::filesystem::path full = std::filesystem::path(std::string(path));
    if (full.is_relative()) {
        full = std::filesystem::current_path(error) / full;
        if (error)
            return std::nullopt;
    }
    std::filesystem::path canonical = std::filesystem::weakly_canonical(full, error);
    if (error)
        return std::nullopt;
    std::string text = canonical.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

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

std::string why(std::optional<std::string_view> given)
{
    std::string path(given.value_or(""));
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

bool isSecret(std::optional<std::string_view> path)
{
    return !why(path).empty();
}

std::string whyLocal(std::string_view path, const std::vector<std::string>& extraSecretDirs, std::string_view home)
{
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return Unchecked;
    const auto full = resolved(path);
    if (!full)
        return Unchecked;
    std::vector<std::string> folders = extraSecretDirs;
    if (!home.empty())
        for (const auto& folder : homeSecretFolders())
            folders.push_back((std::filesystem::path(std::string(home)) / folder).string());
    const std::string lowered = lowercased(*full);
    for (const auto& folder : folders) {
        if (folder.empty())
            continue;
        const auto secret = resolved(folder);
        if (!secret)
            continue;
        if (platform::Text::equalsCaseInsensitive(*full, *secret) || lowered.starts_with(lowercased(*secret) + "/"))
            return SecretFolder;
    }
    return why(*full);
}

} // namespace SecretPaths

} // namespace ostrel::ai
