#pragma once
// The one file system everything above the SSH layer talks to, over exactly one backend:
// this computer, an SFTP channel, or the SCP fallback (list, download and upload only).
// Every operation blocks its caller; callers run them off the main thread.

#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Sftp/ScpFallback.h"
#include "OstrelSessions/Sftp/Sftp.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {
class SftpClient;
class SshConnection;
}

namespace ostrel::core {

using sessions::ByteSink;
using sessions::ByteSource;
using sessions::CancelToken;
using sessions::ProgressCallback;
using sessions::RemoteFileEntry;
using sessions::RemoteFileError;

class RemoteFs final {
    struct Private {};

public:
    static constexpr int64_t editLimit = 2097152;

    static std::shared_ptr<RemoteFs> local();
    static std::shared_ptr<RemoteFs> over(std::shared_ptr<sessions::Sftp> sftp, std::string name);
    static std::shared_ptr<RemoteFs> over(std::shared_ptr<sessions::ScpFallback> scp, std::string name,
                                          std::string home);
    // SFTP when the server offers it, else the SCP fallback with the home folder "pwd" prints.
    static std::shared_ptr<RemoteFs> open(std::string name, const std::shared_ptr<sessions::SshConnection>& connection,
                                          const CancelToken& cancel = {});

    RemoteFs(Private, std::shared_ptr<sessions::Sftp> sftp, std::shared_ptr<sessions::ScpFallback> scp, bool isLocal,
             std::string name, std::string home);

    const std::shared_ptr<sessions::Sftp>& sftp() const { return m_sftp; }
    const std::shared_ptr<sessions::ScpFallback>& scp() const { return m_scp; }
    bool isLocal() const { return m_isLocal; }
    const std::string& name() const { return m_name; }
    const std::string& home() const { return m_home; }
    const std::string& separator() const { return m_separator; }
    bool canManage() const { return m_sftp || m_isLocal; }
    bool isFallback() const { return bool(m_scp); }
    // Whether both reach one file system: one object, this computer twice, one connection,
    // connections to one server (each accepted the same host key, which only that server holds),
    // or this computer and its own SSH server (see ThisComputer). Two saved hosts of one server
    // are one file system even when they sign in as others. A server can make this true only
    // by holding the key, and callers use it only to refuse a copy.
    bool sameSystem(const RemoteFs& other) const;
    // This computer, or a connection to this computer's own SSH server.
    bool isThisComputer() const;

    // `cancel`, where a step takes one, ends a wait for a server that stopped answering, after
    // the cleanup grace the copies give it.
    std::vector<RemoteFileEntry> list(const std::string& path, const CancelToken& cancel = {}) const;
    std::optional<RemoteFileEntry> stat(const std::string& path, const CancelToken& cancel = {}) const;
    // The path with every link resolved; none when the backend cannot tell (the SCP fallback).
    std::optional<std::string> realPath(const std::string& path) const;
    bool exists(const std::string& path, const CancelToken& cancel = {}) const;
    // `expectedSize` (a listing's size) only bounds how far ahead a server is asked; see Sftp.
    std::shared_ptr<ByteSource> openRead(const std::string& path, const CancelToken& cancel = {},
                                         std::optional<int64_t> expectedSize = std::nullopt) const;
    // `length`, when given, is checked before the new file replaces the old one (the SCP
    // fallback needs it); without it the source is copied to its end.
    // `sourceMode`: the copied file's or folder's permission bits; on this computer a new one
    // gets them, narrowed by the umask, never wider (ByteStreams.h).
    void write(const std::string& path, ByteSource& source, std::optional<int64_t> length,
               const ProgressCallback& progress = {}, const CancelToken& cancel = {},
               std::optional<int64_t> sourceMode = std::nullopt) const;
    void createDirectory(const std::string& path, const CancelToken& cancel = {},
                         std::optional<int64_t> sourceMode = std::nullopt) const;
    void rename(const std::string& oldPath, const std::string& newPath) const;
    void remove(const RemoteFileEntry& entry, const CancelToken& cancel = {}) const;
    void chmod(const std::string& path, int64_t mode) const;
    std::string readText(const std::string& path) const;
    void writeText(const std::string& path, const std::string& text) const;
    void close() const noexcept;

    std::string combine(const std::string& folder, const std::string& name) const;
    std::optional<std::string> parent(const std::string& path) const;

    // The home folder of a server without SFTP from its "pwd": the trimmed output when the
    // command ended with status 0 in time and printed an absolute path, else "/".
    static std::string homeFromPwd(const sessions::ExecResult& result);

    static std::vector<RemoteFileEntry> listLocal(const std::string& path);
    // Never throws: without readable attributes the entry keeps its defaults.
    static RemoteFileEntry localEntry(const std::string& path);

private:
    void requireManage() const;
    // The SFTP client behind m_sftp, whose steps take a cancel; none for another backend.
    sessions::SftpClient* client() const;
    std::shared_ptr<sessions::SshConnection> connection() const;

    std::shared_ptr<sessions::Sftp> m_sftp;
    std::shared_ptr<sessions::ScpFallback> m_scp;
    bool m_isLocal;
    std::string m_name;
    std::string m_home;
    std::string m_separator = "/";
    // The SCP fallback's connection, for sameSystem; the fallback itself keeps it alive.
    std::weak_ptr<sessions::SshConnection> m_scpConnection;
};

// A whole-file download of the SCP fallback, read back from a private staging file that
// disappears on close or when the source is dropped.
class StagedFileSource final : public ByteSource {
public:
    StagedFileSource(std::unique_ptr<sessions::FileByteSource> inner, std::string path);
    ~StagedFileSource() override;
    std::optional<Bytes> read(size_t upTo) override { return m_inner->read(upTo); }
    void close() noexcept override;
    std::optional<int64_t> openedLength() const override { return m_inner->length(); }
    const std::string& path() const { return m_path; }

private:
    std::unique_ptr<sessions::FileByteSource> m_inner;
    std::string m_path;
};

} // namespace ostrel::core
