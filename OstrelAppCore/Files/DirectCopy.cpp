#include "OstrelAppCore/Files/DirectCopy.h"

#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/ShellQuote.h"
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
    // PowerShell's typographic quotes, U+2018 to U+201E.
    for (size_t at = folder.find("\xE2\x80"); at != std::string::npos; at = folder.find("\xE2\x80", at + 1))
        if (at + 2 < folder.size() && (unsigned char)folder[at + 2] >= 0x98 && (unsigned char)folder[at + 2] <= 0x9E)
            return true;
    return false;
}

// What stands at a copy's target: nothing (`empty`), or the place it comes to once a link
// there is followed, and whether that is a folder; none when a link leads into a folder a
// direct copy cannot name.
struct Place {
    std::string path;
    bool folder = false;
    bool empty = false;
};

std::optional<Place> placeAt(sessions::SftpClient& destination, const std::string& target,
                             const platform::CancelToken& cancel)
{
    std::optional<sessions::RemoteFileEntry> there;
    try {
        there = destination.stat(target, false, cancel);
    } catch (const sessions::RemoteFileError&) {
        return Place{target, false, true};
    }
    if (!there->isLink)
        return Place{target, there->isDirectory, false};
    destination.refusePlantedLink(target, *there, cancel);
    const auto real = destination.realPath(target);
    if (!real || reachesTargetShell(FilePaths::parent(*real).value_or("/")))
        return std::nullopt;
    bool folder = false;
    try {
        folder = destination.stat(*real, true, cancel).isDirectory;
    } catch (const sessions::RemoteFileError&) {
    }
    return Place{*real, folder, false};
}

// Where a copied file is put in place: its target, or for a link there the file it leads to,
// which scp writing through the link would have changed; none (scp writes the target itself)
// when that file's folder is one a direct copy cannot name. A folder there is refused before
// anything is sent: no file can take its place.
std::optional<std::string> placeFor(sessions::SftpClient& destination, const std::string& target,
                                    const platform::CancelToken& cancel)
{
    const auto place = placeAt(destination, target, cancel);
    if (!place)
        return std::nullopt;
    if (place->empty)
        return target;      // nothing there yet
    if (reachesTargetShell(FilePaths::parent(place->path).value_or("/")))
        return std::nullopt;
    if (place->folder)
        throw sessions::RemoteFileError("'" + target + "' is a folder, so no file can be put in its place.");
    return place->path;
}

// Where a copied folder is put in place: its target, or for a link there to a folder, the
// folder it leads to; none (scp writes into the target itself) when a file stands there or the
// folder's own folder is one a direct copy cannot name.
std::optional<std::string> folderPlaceFor(sessions::SftpClient& destination, const std::string& target,
                                          const platform::CancelToken& cancel)
{
    const auto place = placeAt(destination, target, cancel);
    if (!place)
        return std::nullopt;
    if (place->empty)
        return target;      // nothing there yet
    return place->folder ? std::optional(place->path) : std::nullopt;
}

std::optional<sessions::RemoteFileEntry> entryAt(sessions::SftpClient& destination, const std::string& path,
                                                 const platform::CancelToken& cancel)
{
    try {
        return destination.stat(path, false, cancel);
    } catch (const sessions::RemoteFileError& error) {
        if (error.notFound())
            return std::nullopt;
        throw;
    }
}

// Moves what the temporary folder `from` holds into the folder `to`, file by file: each takes its
// old file's place in one step, a folder new there goes in whole, and one that is there already
// takes what it holds the same way. A link there keeps pointing where it did: the file it leads
// to is replaced, as scp writing through it would have changed it. A cancel stops it between files,
// and gives a step the server left unanswered the cleanup grace.
void moveInto(sessions::SftpClient& destination, const std::string& from, const std::string& to,
              const platform::CancelToken& cancel)
{
    for (const auto& entry : destination.list(from, cancel)) {
        cancel.throwIfCancelled();
        const std::string name = sessions::SftpClient::fileName(entry.fullPath);
        const std::string target = FilePaths::combine(to, name);
        const auto there = entryAt(destination, target, cancel);
        if (there)
            destination.refusePlantedLink(target, *there, cancel);
        const bool folderThere =
            there && (there->isLink ? destination.stat(target, true, cancel).isDirectory : there->isDirectory);
        if (entry.isDirectory) {
            if (!there)
                destination.rename(entry.fullPath, target, cancel);
            else if (folderThere)
                moveInto(destination, entry.fullPath, target, cancel);
            else
                throw sessions::RemoteFileError("'" + target + "' is a file, where the copy has a folder.");
            continue;
        }
        if (folderThere)
            throw sessions::RemoteFileError("'" + target + "' is a folder, so no file can be put in its place.");
        const auto real = there && there->isLink ? destination.realPath(target, cancel) : std::nullopt;
        destination.replace(entry.fullPath, real.value_or(target), cancel);
    }
}

// The folder scp wrote whole as `arrived` put in `place`: in one step where nothing is there,
// else file by file.
void putFolderInPlace(sessions::SftpClient& destination, const std::string& sourceName, const std::string& itemName,
                      const std::string& targetName, const std::string& arrived, const std::string& place,
                      const platform::CancelToken& cancel)
{
    try {
        if (!entryAt(destination, place, cancel)) {
            destination.rename(arrived, place, cancel);
            return;
        }
        moveInto(destination, arrived, place, cancel);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        throw DirectCopy::Failed(sourceName + " copied " + itemName + " to " + targetName
                                 + ", but it could not all be put in place: " + error.what()
                                 + " Each file not put in place kept its old version.");
    }
}

// Removes the folder a copy wrote into, with whatever is still in it. Once it is gone nothing
// more can arrive there: an scp still on its way finds no folder to write in. One that makes
// something while the folder is emptied keeps it from going, so it is emptied again.
void removeWritten(sessions::SftpClient& destination, const std::string& written)
{
    constexpr int Tries = 10;
    for (int i = 0; i < Tries; ++i) {
        try {
            destination.deleteDirectory(written, true);
            return;
        } catch (const sessions::RemoteFileError& error) {
            if (error.notFound())
                return;
        } catch (const std::exception&) {
            return;     // the target's file access is gone
        }
    }
}

// Ends the scp a cancelled copy started on the source host: closing its command's channel does
// not always end it, and it would go on for as long as the copy takes. The folder it writes into
// has a random name, so the name finds that scp (and the ssh it started) alone; the brackets
// keep the pattern from finding the command that carries it.
void stopCopyInto(sessions::SshConnection& source, const std::string& written)
{
    std::string pattern = sessions::SftpClient::fileName(written);
    for (size_t at = 0; (at = pattern.find('.', at)) != std::string::npos; at += 3)
        pattern.replace(at, 1, "[.]");
    try {
        if (const auto line = platform::ShellQuote::shCommand(source.loginShellRules(), "pkill -f -- {}", {pattern}))
            source.run(*line, 10);
    } catch (const std::exception&) {
        // The source host is gone, and its scp with it, or it has no pkill.
    }
}

} // namespace

platform::ShellLine DirectCopy::command(platform::ShellRules rules, const std::string& sourcePath,
                                        const data::ClientRow& target, const std::string& targetDir,
                                        const std::string& name)
{
    if (reachesTargetShell(targetDir))
        throw Failed("The folder " + targetDir + " on " + target.name +
                     " has characters a direct copy cannot pass safely. Untick Direct to copy through this computer instead.");
    std::string folder = targetDir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder == "/")
        folder.clear();
    std::string user = target.username && !target.username->empty() ? *target.username + "@" : "";
    const std::string destination = user + target.host.value_or("") + ":" + folder + "/" + name;
    const auto line = target.port && *target.port != 22
        ? platform::ShellQuote::shCommand(rules, "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -P {} -- {} {}",
                                          {std::to_string(*target.port), sourcePath, destination})
        : platform::ShellQuote::shCommand(rules, "scp -r -p -o BatchMode=yes -o StrictHostKeyChecking=yes -- {} {}",
                                          {sourcePath, destination});
    if (!line)
        throw Failed("The name " + sourcePath + " has characters that the source host's login shell could read as part "
                     "of a command. Untick Direct to copy through this computer instead.");
    return *line;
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
        // A link may lead to a folder, which scp copies as one: links go as before.
        const bool plainFile = destination && !item.isDirectory && !item.isLink;
        const bool plainFolder = destination && item.isDirectory && !item.isLink;
        const std::string targetPath = FilePaths::combine(targetDir, name);
        std::optional<std::string> place;
        try {
            place = plainFile     ? placeFor(*destination, targetPath, cancel)
                  : plainFolder ? folderPlaceFor(*destination, targetPath, cancel)
                                : std::nullopt;
        } catch (const sessions::RemoteFileError& error) {
            throw Failed(sourceName + " couldn't copy " + item.name + " straight to " + target.name + ": "
                         + error.what());
        }
        // Everything goes into a folder of its own beside the place, made here first, under a
        // plain name of letters and digits, which no shell on the target reads anything into.
        const std::string written =
            place ? FilePaths::combine(FilePaths::parent(*place).value_or("/"),
                                       ".ostrel-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(8))
                                           + ".ostrel-part")
                  : std::string();
        const std::string arrived = FilePaths::combine(written, name);
        // In the background: a host that stopped answering would hold the cancel. The folder goes
        // first, which leaves nothing an scp still on its way could write in: a source host that
        // stopped answering would otherwise keep it there until its own end timed out.
        const auto removeInBackground = [&](bool stopCopy) {
            if (!place)
                return;
            platform::TaskPool::shared().post([source = connection.shared_from_this(), destination, written, stopCopy] {
                removeWritten(*destination, written);
                if (stopCopy)
                    stopCopyInto(*source, written);
            });
        };
        if (place) {
            // The copying account's alone: other accounts may share the target's folder, and
            // whatever is in this one is put in the person's place.
            try {
                destination->createDirectory(written, 0700, cancel);
            } catch (const CancelledError& cancelled) {
                // Left unanswered: the server may still make it once it answers.
                removeInBackground(false);
                throw sessions::CopyCancelledError(cancelled.what(),
                                                   "The folder the copy was to go into may be left as '" + written
                                                       + "'.");
            } catch (const std::exception& error) {
                throw Failed(sourceName + " couldn't copy " + item.name + " straight to " + target.name + ": "
                             + error.what());
            }
        }
        sessions::ExecResult result;
        try {
            result = connection.run(command(connection.loginShellRules(cancel), item.fullPath, target,
                                            place ? written : targetDir),
                                    commandLimit, cancel);
        } catch (...) {
            removeInBackground(true);
            throw;
        }
        if (result.timedOut || !result.exitCode || *result.exitCode != 0) {
            removeInBackground(result.timedOut);
            throw Failed(failure(sourceName, target.name, result.stdErr));
        }
        if (!place)
            continue;
        try {
            if (plainFolder)
                putFolderInPlace(*destination, sourceName, item.name, target.name, arrived, *place, cancel);
            else
                destination->replace(arrived, *place, cancel);
        } catch (const Failed&) {
            removeInBackground(false);
            throw;
        } catch (const CancelledError&) {
            removeInBackground(false);
            throw;
        } catch (const std::exception& error) {
            removeInBackground(false);
            bool old = false;
            try {
                old = destination->exists(*place, cancel);
            } catch (const std::exception&) {
            }
            throw Failed(sourceName + " copied " + item.name + " to " + target.name + ", but it could not be put in place: "
                         + error.what() + (old ? " The old file was kept." : ""));
        }
        removeWritten(*destination, written);
    }
}

} // namespace ostrel::core
