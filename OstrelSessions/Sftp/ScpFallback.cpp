#include "OstrelSessions/Sftp/ScpFallback.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/LsParser.h"

#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <mutex>
#include <optional>
#include <stop_token>

namespace ostrel::sessions {

namespace {
const char* const notReplaced = "The file on the server was not replaced.";
const char* const listingOnly =
    "This instance was made for listing only; get one from SshConnection.openScpFallback() to transfer files.";
}

std::string ScpFallback::buildListCommand(const std::string& path)
{
    std::string folder = path;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return "LC_ALL=C ls -la -- " + PosixShell::quote(folder);
}

std::vector<RemoteFileEntry> ScpFallback::list(const std::string& path) const
{
    const ExecResult result = m_exec(buildListCommand(path), listTimeout);
    if (result.timedOut)
        throw RemoteFileError("Listing '" + path + "' timed out.");
    if (result.truncated)
        throw tooManyEntries(m_host);
    if (result.exitCode == 0 || !platform::Text::trimWhitespaceAndNewlines(result.stdOut).empty()) {
        const auto now = std::chrono::time_point_cast<FileTime::duration>(std::chrono::system_clock::now());
        auto entries = LsParser::parse(result.stdOut, path, now);
        if (entries.size() > MaxListEntries)
            throw tooManyEntries(m_host);
        return entries;
    }
    throw RemoteFileError("Cannot list '" + path + "': " + platform::Text::trimWhitespaceAndNewlines(result.stdErr));
}

ScpTransporting& ScpFallback::transport() const
{
    if (!m_transport)
        throw RemoteFileError(listingOnly);
    return *m_transport;
}

void ScpFallback::download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress,
                           const CancelToken& cancel) const
{
    transport().download(remotePath, sink, progress, cancel);
}

void ScpFallback::upload(ByteSource& source, int64_t length, const std::string& remotePath,
                         const ProgressCallback& progress, const CancelToken& cancel) const
{
    // SCP writes into the file it names, so the copy goes to a temporary name beside the
    // target and is moved over it only once every byte has arrived.
    const std::string temporary = temporaryNameBeside(remotePath);
    ScpTransporting& scp = transport();
    std::mutex cancelLock;      // guards cancelledAt, set on the cancelling thread
    std::optional<platform::Clock::time_point> cancelledAt;
    const std::stop_callback noteCancel(cancel.stopToken(), [&] {
        std::lock_guard lock(cancelLock);
        cancelledAt = platform::Clock::now();
    });
    try {
        scp.upload(source, length, temporary, progress, cancel);
        cancel.throwIfCancelled();
        const ExecResult moved =
            m_exec("mv -f -- " + PosixShell::quote(temporary) + " " + PosixShell::quote(remotePath), listTimeout);
        if (moved.timedOut || moved.exitCode != 0)
            throw RemoteFileError("The new file could not be put in place of '" + remotePath + "': "
                                  + platform::Text::trimWhitespaceAndNewlines(moved.stdErr));
    } catch (const CancelledError&) {
        std::unique_lock lock(cancelLock);
        const auto since = cancelledAt.value_or(platform::Clock::now());
        lock.unlock();
        if (!removeAfterCancel(temporary, since))
            throw CopyCancelledError("The copy was cancelled.", CopyFailure::leftBehind(false, temporary));
        throw;
    } catch (...) {
        std::optional<std::string> outcome = notReplaced;
        try {
            const ExecResult removed = m_exec("rm -f -- " + PosixShell::quote(temporary), 5);
            if (removed.timedOut || removed.exitCode != 0)
                outcome = CopyFailure::leftBehind(false, temporary);
        } catch (const std::exception&) {
            outcome = CopyFailure::leftBehind(false, temporary);
        }
        try {
            throw;
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& error) {
            // The transport names the file it wrote; the person knows the one they chose.
            std::string text = error.what();
            for (size_t at; (at = text.find(temporary)) != std::string::npos;)
                text.replace(at, temporary.size(), remotePath);
            throw RemoteFileError(text + " " + *outcome);
        }
    }
}

// The removal waits on the connection's queue behind what the cancel left there, and on a
// server that has stopped answering it would wait out its time limit. So a cancel waits for it
// only until a second after the cancel, and says whether it was done by then; it then goes on
// by itself and ends when the server answers or its time is up.
bool ScpFallback::removeAfterCancel(const std::string& temporary, platform::Clock::time_point cancelledAt) const
{
    auto removal = platform::TaskPool::shared().run([exec = m_exec, command = "rm -f -- " + PosixShell::quote(temporary)] {
        try {
            const ExecResult removed = exec(command, listTimeout);
            return !removed.timedOut && removed.exitCode == 0;
        } catch (const std::exception&) {
            return false;
        }
    });
    return removal.wait_until(cancelledAt + CancelCleanup) == std::future_status::ready && removal.get();
}

void ScpFallback::downloadToFile(const std::string& remotePath, const std::string& localPath,
                                 const ProgressCallback& progress, const CancelToken& cancel) const
{
    ScpTransporting& scp = transport();
    ReplacingFileSink sink(localPath);
    writeWhole(sink, [&] { scp.download(remotePath, sink, progress, cancel); });
}

void ScpFallback::uploadFile(const std::string& localPath, const std::string& remotePath,
                             const ProgressCallback& progress, const CancelToken& cancel) const
{
    FileByteSource source(localPath, 0);
    if (!m_transport) {
        source.close();
        throw RemoteFileError(listingOnly);
    }
    try {
        upload(source, source.length(), remotePath, progress, cancel);
    } catch (...) {
        source.close();
        throw;
    }
    source.close();
}

} // namespace ostrel::sessions
