#include "OstrelAppCore/Control/AiLocalPath.h"

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelAI/SecretPaths.h"
#include "OstrelPlatform/Paths.h"

#include <filesystem>

#include <sys/stat.h>

namespace ostrel::core {

namespace {

using ai::SecretPaths::Verdict;

std::string expandedHome(const std::string& path)
{
    if (path == "~")
        return platform::Paths::home().string();
    if (path.rfind("~/", 0) == 0)
        return (platform::Paths::home() / path.substr(2)).string();
    return path;
}

// Ostrel's own folders, the control socket's among them: an AI tool could otherwise
// overwrite the vault or send the store's sealed files to a host.
ai::SecretPaths::Where where()
{
    ai::SecretPaths::Where out;
    out.home = platform::Paths::home().string();
    for (const auto& folder : platform::Paths::ownFolders())
        out.ownFolders.push_back(folder.string());
    out.ownFolders.push_back(std::filesystem::path(ControlBridge::defaultPath()).parent_path().string());
    return out;
}

} // namespace

AiLocalPath::AiLocalPath(std::string named, std::string path, Use use)
    : m_named(std::move(named)), m_path(std::move(path)), m_use(use)
{
}

AiLocalPath AiLocalPath::judged(const std::string& given, Use use)
{
    const std::string named = expandedHome(given);
    const auto judgement = ai::SecretPaths::judgeLocal(
        named, use == Use::Read ? ai::SecretPaths::Use::Read : ai::SecretPaths::Use::Write, where());
    if (judgement.verdict == Verdict::Secret)
        throw ControlError("AI tools can't copy " + named + ": " + judgement.reason + ".");
    const auto resolved = ai::SecretPaths::resolvedLocal(named);
    if (!resolved)
        throw ControlError("AI tools can't copy " + named + ": its location could not be checked.");
    AiLocalPath path(named, *resolved, use);
    if (judgement.verdict == Verdict::StartUp)
        path.m_startUp = judgement.reason;
    struct stat info {};
    path.m_exists = ::stat(resolved->c_str(), &info) == 0;
    if (use == Use::Read && (!path.m_exists || !S_ISREG(info.st_mode)))
        throw ControlError(named + " is not a file on this computer.");
    if (use == Use::Write && path.m_exists && !S_ISREG(info.st_mode))
        throw ControlError(named + " is not a file on this computer, so nothing can be written in its place.");
    // Another name of the same file could be anywhere, a key folder too: no link to judge.
    if (path.m_exists && info.st_nlink > 1)
        throw ControlError("AI tools can't copy " + named
                           + ": the file has other names on this computer (hard links), so where it belongs can't be checked.");
    path.m_size = path.m_exists ? static_cast<int64_t>(info.st_size) : 0;
    return path;
}

std::string AiLocalPath::shown() const
{
    return m_named == m_path ? m_path : m_named + " (which leads to " + m_path + ")";
}

void AiLocalPath::stillTheSame() const
{
    if (ai::SecretPaths::resolvedLocal(m_named) != m_path)
        throw ControlError(m_named + " changed on this computer while it was being copied, so nothing was copied.");
}

std::shared_ptr<sessions::ByteSource> AiLocalPath::openRead() const
{
    if (m_use != Use::Read)
        throw ControlError(m_named + " was judged for writing, not reading.");
    stillTheSame();
    return RemoteFs::local()->openRead(m_path);
}

void AiLocalPath::write(sessions::ByteSource& source, std::optional<int64_t> length, const sessions::CancelToken& cancel,
                        std::optional<int64_t> sourceMode) const
{
    if (m_use != Use::Write)
        throw ControlError(m_named + " was judged for reading, not writing.");
    stillTheSame();
    RemoteFs::local()->write(m_path, source, length, {}, cancel, sourceMode);
}

} // namespace ostrel::core
