#include "OstrelAppCore/Files/DirectCopy.h"

#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <fmt/format.h>

namespace ostrel::core {

namespace {

constexpr double commandLimit = 21600;   // six hours

// scp may hand the target folder to a shell on the target host, where our quoting for the
// source host's shell no longer holds; such folders are refused instead.
bool reachesTargetShell(const std::string& folder)
{
    for (unsigned char c : folder) {
        if (c < 0x20 || c == 0x7f)
            return true;
        if (std::string_view(" \t\"'`$\\;&|<>()*?[]{}!#~^").find(char(c)) != std::string_view::npos)
            return true;
    }
    return false;
}

// Where a copied file is put in place: its target, or for a link there the file it leads to,
// which scp writing through the link would have changed; none (scp writes the target itself)
// when that file's folder is one a direct copy cannot name.
std::optional<std::string> placeFor(sessions::SftpClient& destination, const std::string& target)
{
    try {
        if (!destination.stat(target, false).isLink)
            return target;
        const auto real = destination.realPath(target);
        if (!real || reachesTargetShell(FilePaths::parent(*real).value_or("/")))
            return std::nullopt;
        return real;
    } catch (const sessions::RemoteFileError&) {
        return target;      // nothing there yet
    }
}

} // namespace

std::string DirectCopy::command(const std::string& sourcePath, const data::ClientRow& target,
                                const std::string& targetDir, const std::string& name)
{
    if (reachesTargetShell(targetDir))
        throw Failed("The folder " + targetDir + " on " + target.name +
                     " has characters a direct copy cannot pass safely. Untick Direct to copy through this computer instead.");
    std::string line = "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes ";
    if (target.port && *target.port != 22)
        line += fmt::format("-P {} ", *target.port);
    line += "-- ";
    line += sessions::PosixShell::quote(sourcePath) + " ";
    std::string folder = targetDir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder == "/")
        folder.clear();
    std::string user = target.username && !target.username->empty() ? *target.username + "@" : "";
    line += sessions::PosixShell::quote(user + target.host.value_or("") + ":" + folder + "/" + name);
    return line;
}

std::string DirectCopy::failure(const std::string& source, const std::string& target, const std::string& stderrText)
{
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(stderrText);
    std::string last;
    size_t start = 0;
    while (start <= trimmed.size()) {
        const size_t end = trimmed.find('\n', start);
        const std::string line = trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            last = line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    last = platform::Text::trimWhitespace(last);
    return source + " couldn't copy straight to " + target + (last.empty() ? "." : ": " + last) +
           " Untick Direct to copy through this computer instead.";
}

void DirectCopy::run(sessions::SshConnection& connection, const std::string& sourceName,
                     const std::vector<sessions::RemoteFileEntry>& items, const data::ClientRow& target,
                     const std::string& targetDir, const Progress& progress, const platform::CancelToken& cancel,
                     std::shared_ptr<sessions::SftpClient> destination)
{
    const int count = int(items.size());
    for (int i = 0; i < count; ++i) {
        cancel.throwIfCancelled();
        const auto& item = items[size_t(i)];
        if (progress)
            progress(i + 1, count, item.name);
        const size_t slash = item.fullPath.find_last_of('/');
        const std::string name = slash == std::string::npos ? item.fullPath : item.fullPath.substr(slash + 1);
        // A link may lead to a folder, which scp copies as one: links, like folders, go as before.
        const bool plainFile = destination && !item.isDirectory && !item.isLink;
        const std::optional<std::string> place =
            plainFile ? placeFor(*destination, FilePaths::combine(targetDir, name)) : std::nullopt;
        const std::string folder = place ? std::string(FilePaths::parent(*place).value_or("/")) : targetDir;
        // A plain name of letters and digits, which no shell on the target reads anything into.
        const std::string temporary =
            place ? ".ostrel-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(8)) + ".ostrel-part"
                  : std::string();
        const std::string written = FilePaths::combine(folder, temporary);
        const auto removeTemporary = [&] {
            if (temporary.empty())
                return;
            // In the background: a target that stopped answering would hold the cancel.
            platform::TaskPool::shared().post([destination, written] {
                try {
                    destination->deleteFile(written);
                } catch (const std::exception&) {
                }
            });
        };
        sessions::ExecResult result;
        try {
            result = connection.run(command(item.fullPath, target, folder, temporary), commandLimit, cancel);
        } catch (...) {
            removeTemporary();
            throw;
        }
        if (result.timedOut || !result.exitCode || *result.exitCode != 0) {
            removeTemporary();
            throw Failed(failure(sourceName, target.name, result.stdErr));
        }
        if (!place)
            continue;
        try {
            destination->replace(written, *place);
        } catch (const std::exception& error) {
            removeTemporary();
            bool old = false;
            try {
                old = destination->exists(*place);
            } catch (const std::exception&) {
            }
            throw Failed(sourceName + " copied " + item.name + " to " + target.name + ", but it could not be put in place: "
                         + error.what() + (old ? " The old file was kept." : ""));
        }
    }
}

} // namespace ostrel::core
