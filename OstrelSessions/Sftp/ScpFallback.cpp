#include "OstrelSessions/Sftp/ScpFallback.h"

#include "OstrelSessions/Sftp/LsParser.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::sessions {

namespace {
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
    transport().upload(source, length, remotePath, progress, cancel);
}

void ScpFallback::downloadToFile(const std::string& remotePath, const std::string& localPath,
                                 const ProgressCallback& progress, const CancelToken& cancel) const
{
    FileByteSink sink(localPath, 0);
    if (!m_transport) {
        try {
            sink.close();
        } catch (const Error&) {
        }
        throw RemoteFileError(listingOnly);
    }
    try {
        m_transport->download(remotePath, sink, progress, cancel);
    } catch (...) {
        try {
            sink.close();
        } catch (const Error&) {
        }
        throw;
    }
    sink.close();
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
        m_transport->upload(source, source.length(), remotePath, progress, cancel);
    } catch (...) {
        source.close();
        throw;
    }
    source.close();
}

} // namespace ostrel::sessions
