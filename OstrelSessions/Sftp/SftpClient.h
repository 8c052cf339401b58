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
class SftpFile {
public:
    SftpFile(std::shared_ptr<SshConnection> connection, _LIBSSH2_SFTP_HANDLE* file, std::string path);
    virtual ~SftpFile() = default;

protected:
    std::optional<Bytes> readChunk(size_t upTo);
    void writeAll(ByteView bytes, const CancelToken& cancel);
    // True unless the server reported an error when the file was closed.
    bool closeHandle() noexcept;

private:
    // On queue: sends `bytes` until the library has them all acknowledged (it keeps what it
    // queued and skips it when called again with the same bytes).
    void writeOnQueue(ByteView bytes);

    std::shared_ptr<SshConnection> m_connection;
    _LIBSSH2_SFTP_HANDLE* m_file;
    std::string m_path;
    // The rest of a piece whose write failed half-way. The library has already queued it and
    // part may be on the wire, so no other SFTP request may go out before it is finished:
    // the next write or the close sends it first. Queue only.
    Bytes m_unfinished;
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
