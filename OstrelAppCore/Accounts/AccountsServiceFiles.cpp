// The ssh side of the accounts service: the application's own folder "ostrel" inside the
// person's ssh folder, and the one Include line at the top of their main configuration.
// The person's config may be a symlink into a dotfiles repository: edits go to its target
// and keep its mode.

#include "OstrelAppCore/Accounts/AccountsService.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <filesystem>
#include <sys/stat.h>

namespace ostrel::core {

namespace fs = std::filesystem;
namespace Files = platform::Files;

namespace {

constexpr size_t MaxSshConfigBytes = 16 << 20;

// Missing folders are made owner-only; an existing folder is left as it is.
void makeFolder(const fs::path& folder)
{
    if (folder.empty() || fs::exists(folder))
        return;
    makeFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("Couldn't create the folder", folder, std::error_code(errno, std::generic_category()));
}

// The file an edit of `path` must change: the target of a symlink, else the path itself.
fs::path editTarget(const fs::path& path)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        const auto target = fs::weakly_canonical(path, error);
        if (!error)
            return target;
    }
    return path;
}

void writeKeepingMode(const fs::path& path, const std::string& text, mode_t fallback)
{
    const fs::path target = editTarget(path);
    Files::writeAtomic(target, text, Files::modeOf(target).value_or(fallback));
}

std::string trimmedBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool AccountsService::sshFilesInstalled() const
{
    try {
        const auto text = Files::readOutsideText(fs::path(m_sshDir) / "config", MaxSshConfigBytes);
        return text && git::SshAliases::hasInclude(*text);
    } catch (const std::exception&) {
        return false;
    }
}

void AccountsService::writeFiles()
{
    const fs::path folder = fs::path(m_sshDir) / "ostrel";
    if (!git::SshAliases::isWritablePath(folder.string()) || !git::SshAliases::isWritablePath(agentSocketPath()))
        throw platform::FileError("The ssh folder's path holds a quote or a line break, which an ssh configuration can't name.");
    makeFolder(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::vector<git::SshAccount> accounts;
    for (const auto& entry : sshEntries())
        accounts.push_back(entry.account);
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error))
        if (item.path().filename().string().ends_with(".pub"))
            fs::remove(item.path());
    const auto names = git::SshAliases::aliases(accounts);
    for (size_t i = 0; i < accounts.size(); ++i)
        Files::writeAtomic(folder / git::SshAliases::publicKeyFile(names[i]), accounts[i].publicKeyLine + "\n", 0644);
    Files::writeAtomic(folder / "config", git::SshAliases::buildConfig(accounts, folder.string(), agentSocketPath()), 0644);
}

void AccountsService::installSshFiles()
{
    makeFolder(m_sshDir);
    writeFiles();
    const fs::path config = fs::path(m_sshDir) / "config";
    const bool existed = fs::exists(config);
    const std::string text = existed ? Files::readOutsideText(config, MaxSshConfigBytes).value_or("") : std::string();
    if (git::SshAliases::hasInclude(text))
        return;
    if (!text.empty()) {
        const fs::path backup = editTarget(fs::path(config.string() + ".ostrel-backup"));
        std::error_code ignored;
        fs::remove(backup, ignored);
        Files::writeAtomic(backup, text, Files::modeOf(editTarget(config)).value_or(0600));
    }
    writeKeepingMode(config, git::SshAliases::withInclude(text), 0600);
}

void AccountsService::removeSshFiles()
{
    const fs::path config = fs::path(m_sshDir) / "config";
    std::optional<std::string> text;
    try {
        text = Files::readOutsideText(config, MaxSshConfigBytes);
    } catch (const std::exception&) {
    }
    if (text) {
        const bool crlf = text->find("\r\n") != std::string::npos;
        std::string normal;
        for (size_t i = 0; i < text->size(); ++i) {
            if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')
                continue;
            normal += (*text)[i];
        }
        std::vector<std::string> lines;
        size_t start = 0;
        while (start <= normal.size()) {
            size_t end = normal.find('\n', start);
            if (end == std::string::npos)
                end = normal.size();
            lines.push_back(normal.substr(start, end - start));
            start = end + 1;
        }
        // Every Include line goes: one left behind keeps the set-up "installed", and the next
        // refresh would bring the folder back.
        bool removed = false;
        std::vector<std::string> kept;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (platform::Text::asciiLowercased(trimmedBlanks(lines[i])) == "include ostrel/config") {
                removed = true;
                if (i + 1 < lines.size() && trimmedBlanks(lines[i + 1]).empty() && i + 2 < lines.size())
                    ++i;
                continue;
            }
            kept.push_back(lines[i]);
        }
        if (removed) {
            std::string joined;
            for (size_t i = 0; i < kept.size(); ++i)
                joined += (i ? (crlf ? "\r\n" : "\n") : "") + kept[i];
            writeKeepingMode(config, joined, 0600);
        }
    }
    const fs::path folder = fs::path(m_sshDir) / "ostrel";
    if (fs::exists(folder))
        fs::remove_all(folder);
}

} // namespace ostrel::core
