#pragma once
// Sftp over libssh2's SFTP subsystem on one SshConnection. Every library call is made inside
// the connection's perform(), so file work never overlaps the connection's other channels;
// a call that would block waits on the socket until the operation's deadline.

#include "OstrelSessions/Sftp/Sftp.h"

#include <memory>

struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;

namespace ostrel::sessions {

class SshConnection;

class SftpClient final : public Sftp, public std::enable_shared_from_this<SftpClient> {
    struct Private {};

public:
    // Starts the subsystem and resolves the home folder (the real path of ".", else "/").
    static std::shared_ptr<SftpClient> open(const std::shared_ptr<SshConnection>& connection);
    SftpClient(Private, std::shared_ptr<SshConnection> connection, _LIBSSH2_SFTP* sftp, std::string home);

    const std::string& homeDirectory() const override { return m_home; }
    std::vector<RemoteFileEntry> list(const std::string& path) override;
    RemoteFileEntry stat(const std::string& path, bool followLinks = false) override;
    std::optional<std::string> realPath(const std::string& path) override;
    bool exists(const std::string& path) override;
    void createDirectory(const std::string& path) override;
    void rename(const std::string& oldPath, const std::string& newPath) override;
    void deleteFile(const std::string& path) override;
    void deleteDirectory(const std::string& path, bool recursive, const CancelToken& cancel = {}) override;
    void chmod(const std::string& path, int64_t mode) override;
    std::string readAllText(const std::string& path, int64_t maxBytes = defaultTextLimit) override;
    void writeAllText(const std::string& path, const std::string& text) override;
    void download(const std::string& remotePath, const std::string& localPath, const ProgressCallback& progress = {},
                  int64_t resumeOffset = 0, const CancelToken& cancel = {}) override;
    void upload(const std::string& localPath, const std::string& remotePath, const ProgressCallback& progress = {},
                int64_t resumeOffset = 0, const CancelToken& cancel = {}) override;
    std::shared_ptr<ByteSource> openRead(const std::string& path, int64_t offset = 0) override;
    std::shared_ptr<ByteSink> openWrite(const std::string& path, int64_t offset = 0) override;
    void close() noexcept override;

    // For copies that move one file in ranges: `length` bytes from `offset` (the library is
    // never asked for more, so nothing is read past the range), and a write at `offset` into
    // a file that exists, which is never cut.
    std::shared_ptr<ByteSource> openRange(const std::string& path, int64_t offset, int64_t length);
    std::shared_ptr<ByteSink> openWriteAt(const std::string& path, int64_t offset);
    const std::shared_ptr<SshConnection>& connection() const { return m_connection; }

    // The last component of a path; "/" names itself.
    static std::string fileName(const std::string& path);
    // The most entries one listing may have (MaxListEntries; tests lower it).
    void limitListings(size_t entries) { m_listLimit = entries; }

private:
    template <class Call> void simple(const char* action, const std::string& path, Call call);
    RemoteFileEntry statSync(const std::string& path, bool followLinks);
    _LIBSSH2_SFTP_HANDLE* openHandle(const std::string& path, unsigned long flags, int64_t offset, const char* what);
    RemoteFileError failure(const std::string& action, const std::string& path) const;

    std::shared_ptr<SshConnection> m_connection;
    _LIBSSH2_SFTP* m_sftp;       // queue only; cleared by close()
    std::string m_home;
    size_t m_listLimit = MaxListEntries;
};

// One open remote file; its handle is read and changed only on the connection's queue.
// Requests stay in flight between calls: a write returns once at least half of what waits is
// acknowledged, leaving the rest (at most WriteWindow) in the library's pipeline. A read
// always offers the library ReadAhead bytes of room, which it keeps four times as many
// requests out for (up to 8 MiB), so the server keeps sending while the caller works.
class SftpFile {
public:
    static constexpr size_t WriteWindow = size_t{4} << 20;
    static constexpr size_t ReadAhead = size_t{2} << 20;

    SftpFile(std::shared_ptr<SshConnection> connection, _LIBSSH2_SFTP_HANDLE* file, std::string path,
             int64_t limit = -1);
    virtual ~SftpFile() = default;

protected:
    std::optional<Bytes> readChunk(size_t upTo);
    void writeAll(ByteView bytes, const CancelToken& cancel);
    // True unless the server reported an error when the file was closed. Everything written
    // is sent first; after a failed write only what the library had already made into
    // requests, which must reach the server whole before any other request may follow.
    bool closeHandle() noexcept;

private:
    // On queue: sends and collects acknowledgements until at most `keep` bytes wait, or, with
    // `queuedOnly`, until the library holds no request of ours.
    void sendPending(size_t keep, bool queuedOnly, const CancelToken& cancel);
    size_t pendingSize() const { return m_pending.size() - m_pendingStart; }

    std::shared_ptr<SshConnection> m_connection;
    _LIBSSH2_SFTP_HANDLE* m_file;
    std::string m_path;
    // Written bytes the server has not acknowledged, from m_pendingStart on; the library has
    // made the first m_queued of them into requests. Changed by the caller only between
    // calls on the queue, which it waits for.
    Bytes m_pending;
    Bytes m_spare;
    size_t m_pendingStart = 0;
    size_t m_queued = 0;
    bool m_writeFailed = false;
    // What the library gave past what the caller asked for: m_read[m_readStart, m_readEnd).
    Bytes m_read;
    size_t m_readStart = 0;
    size_t m_readEnd = 0;
    bool m_atEnd = false;
    int64_t m_unread;   // what may still be asked of the library; -1 for no limit
};

class SftpReadFile final : public SftpFile, public ByteSource {
public:
    using SftpFile::SftpFile;
    std::optional<Bytes> read(size_t upTo) override { return readChunk(upTo); }
    void close() noexcept override { closeHandle(); }
};

class SftpWriteFile final : public SftpFile, public ByteSink {
public:
    using SftpFile::SftpFile;
    void write(ByteView bytes, const CancelToken& cancel = {}) override { writeAll(bytes, cancel); }
    void close() override;
};

} // namespace ostrel::sessions
