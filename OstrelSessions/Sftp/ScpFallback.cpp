#include "OstrelSessions/Sftp/ScpFallback.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/LsParser.h"

#include "OstrelPlatform/ShellQuote.h"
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

std::optional<platform::ShellLine> ScpFallback::buildListCommand(const std::string& path, platform::ShellRules rules,
                                                                  LsParser::Names names)
{
    std::string folder = path;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    if (names == LsParser::Names::Escaped)
        return platform::ShellQuote::shCommand(rules, "LC_ALL=C ls -lab -- {}", {folder});
    return platform::ShellQuote::shCommand(rules, "LC_ALL=C ls -la -- {}", {folder});
}

namespace {
RemoteFileError unquotable(const std::string& path)
{
    return RemoteFileError("'" + platform::Text::repairUtf8(path)
                           + "' has characters that this server's login shell could read as part of a command, "
                             "so it can't be used without SFTP.");
}
} // namespace

platform::ShellLine ScpFallback::command(platform::ShellRules rules, const platform::ShellCode& code,
                                         std::initializer_list<std::string_view> paths, const std::string& path)
{
    if (auto line = platform::ShellQuote::shCommand(rules, code, paths))
        return std::move(*line);
    throw unquotable(path);
}

// Names are listed escaped (`ls -b`, which GNU's and the BSDs' ls know), so that a line break
// or a byte that is not UTF-8 in a name reaches the copy as the server holds it. An `ls` that
// refuses the option (BusyBox's) lists them as printed, from then on.
std::vector<RemoteFileEntry> ScpFallback::list(const std::string& path, const CancelToken& cancel) const
{
    auto names = LsParser::Names(m_names.load());
    const platform::ShellRules rules = m_rules(cancel);
    const auto listCommand = [&](LsParser::Names way) {
        auto line = buildListCommand(path, rules, way);
        if (!line)
            throw unquotable(path);
        return std::move(*line);
    };
    ExecResult result = m_exec(listCommand(names), listTimeout, cancel);
    const auto listed = [](const ExecResult& r) {
        return r.exitCode == 0 || !platform::Text::trimWhitespaceAndNewlines(r.stdOut).empty();
    };
    if (names == LsParser::Names::Escaped && !m_escapesKnown.load() && !result.timedOut && !listed(result)) {
        ExecResult plain = m_exec(listCommand(LsParser::Names::AsPrinted), listTimeout, cancel);
        if (listed(plain)) {
            m_names = uint8_t(LsParser::Names::AsPrinted);
            names = LsParser::Names::AsPrinted;
            result = std::move(plain);
        }
    } else if (listed(result)) {
        m_escapesKnown = true;
    }
    if (result.timedOut)
        throw RemoteFileError("Listing '" + path + "' timed out.");
    if (result.truncated)
        throw tooManyEntries(m_host);
    if (listed(result)) {
        const auto now = std::chrono::time_point_cast<FileTime::duration>(std::chrono::system_clock::now());
        auto entries = LsParser::parse(result.stdOut, path, now, names);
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

// The server announces a file by its name, in a line; the SSH library refuses an announcement
// with a control character in it (the server itself escapes a line break), so such a file is
// refused first, in words.
void ScpFallback::refuseUnannounceable(const std::string& remotePath)
{
    const std::string_view name = std::string_view(remotePath).substr(remotePath.find_last_of('/') + 1);
    for (const unsigned char c : name)
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            throw RemoteFileError("'" + platform::Text::repairUtf8(remotePath)
                                  + "' has a control character in its name, which this server's SCP cannot send.");
}

void ScpFallback::download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress,
                           const CancelToken& cancel) const
{
    ScpTransporting& scp = transport();
    refuseUnannounceable(remotePath);
    scp.download(remotePath, sink, progress, cancel);
}

void ScpFallback::upload(ByteSource& source, int64_t length, const std::string& remotePath,
                         const ProgressCallback& progress, const CancelToken& cancel) const
{
    // SCP writes into the file it names, so the copy goes to a temporary name beside the
    // target and is moved over it only once every byte has arrived.
    // SCP announces the file by the last part of the path it writes, in a line: a line break in
    // that name would end the announcement early, so the temporary name has none.
    std::string temporary = temporaryNameBeside(remotePath);
    for (size_t at = temporary.find_last_of('/') + 1; at < temporary.size(); ++at)
        if (static_cast<unsigned char>(temporary[at]) < 0x20)
            temporary[at] = '_';
    ScpTransporting& scp = transport();
    // Both commands that follow the copy are made first: a name the login shell can't be given
    // is refused before anything is written.
    const platform::ShellRules rules = m_rules(cancel);
    const platform::ShellLine move = command(rules, "mv -f -- {} {}", {temporary, remotePath}, remotePath);
    const platform::ShellLine remove = command(rules, "rm -f -- {}", {temporary}, remotePath);
    std::mutex cancelLock;      // guards cancelledAt, set on the cancelling thread
    std::optional<platform::Clock::time_point> cancelledAt;
    const std::stop_callback noteCancel(cancel.stopToken(), [&] {
        std::lock_guard lock(cancelLock);
        cancelledAt = platform::Clock::now();
    });
    try {
        scp.upload(source, length, temporary, progress, cancel);
        cancel.throwIfCancelled();
        const ExecResult moved = m_exec(move, listTimeout, {});
        if (moved.timedOut || moved.exitCode != 0)
            throw RemoteFileError("The new file could not be put in place of '" + remotePath + "': "
                                  + platform::Text::trimWhitespaceAndNewlines(moved.stdErr));
    } catch (const CancelledError&) {
        std::unique_lock lock(cancelLock);
        const auto since = cancelledAt.value_or(platform::Clock::now());
        lock.unlock();
        if (!removeAfterCancel(remove, since))
            throw CopyCancelledError("The copy was cancelled.", CopyFailure::leftBehind(false, temporary));
        throw;
    } catch (...) {
        std::optional<std::string> outcome = notReplaced;
        try {
            const ExecResult removed = m_exec(remove, 5, {});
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
bool ScpFallback::removeAfterCancel(const platform::ShellLine& command, platform::Clock::time_point cancelledAt) const
{
    auto removal = platform::TaskPool::shared().run([exec = m_exec, command] {
        try {
            const ExecResult removed = exec(command, listTimeout, {});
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
    refuseUnannounceable(remotePath);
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
