#pragma once
// The remote file system of one SSH connection. Every operation blocks its caller (never the
// connection's queue) and makes its library calls on the connection's queue; `cancel` is
// looked at between the pieces of long work. Entries and errors are the shared records.

#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {

class Sftp {
public:
    static constexpr int64_t defaultTextLimit = 8388608;

    virtual ~Sftp() = default;
    virtual const std::string& homeDirectory() const = 0;
    // In the server's order, without "." and "..".
    virtual std::vector<RemoteFileEntry> list(const std::string& path) = 0;
    virtual RemoteFileEntry stat(const std::string& path, bool followLinks = false) = 0;
    // The absolute path with every link resolved, as the server resolves it; none when it
    // cannot tell.
    virtual std::optional<std::string> realPath(const std::string& path)
    {
        (void)path;
        return std::nullopt;
    }
    // True for a dangling link; fails (does not answer false) on other errors.
    virtual bool exists(const std::string& path) = 0;
    virtual void createDirectory(const std::string& path) = 0;
    virtual void rename(const std::string& oldPath, const std::string& newPath) = 0;
    virtual void deleteFile(const std::string& path) = 0;
    virtual void deleteDirectory(const std::string& path, bool recursive, const CancelToken& cancel = {}) = 0;
    virtual void chmod(const std::string& path, int64_t mode) = 0;
    virtual std::string readAllText(const std::string& path, int64_t maxBytes = defaultTextLimit) = 0;
    // Replaces the file only once the whole text is written; a link's target gets it.
    virtual void writeAllText(const std::string& path, const std::string& text) = 0;
    virtual void download(const std::string& remotePath, const std::string& localPath,
                          const ProgressCallback& progress = {}, int64_t resumeOffset = 0,
                          const CancelToken& cancel = {}) = 0;
    virtual void upload(const std::string& localPath, const std::string& remotePath,
                        const ProgressCallback& progress = {}, int64_t resumeOffset = 0,
                        const CancelToken& cancel = {}) = 0;
    // `cancel` ends any wait of the reads within a moment. `expectedSize`, the size a listing
    // showed, keeps the read-ahead from asking far past the end of a small file; the file is
    // still read to its real end.
    virtual std::shared_ptr<ByteSource> openRead(const std::string& path, int64_t offset = 0,
                                                 const CancelToken& cancel = {},
                                                 std::optional<int64_t> expectedSize = std::nullopt) = 0;
    // At offset 0 the sink makes a new file beside the path and puts it in place when it is
    // closed whole (`length`, when known, checked first); its abandon() keeps the old file.
    // Past 0 it writes into the file that is there, from that offset on. `cancel` ends the
    // opening's waits.
    virtual std::shared_ptr<ByteSink> openWrite(const std::string& path, int64_t offset = 0,
                                                std::optional<int64_t> length = std::nullopt,
                                                const CancelToken& cancel = {}) = 0;
    virtual void close() noexcept = 0;
};

} // namespace ostrel::sessions
