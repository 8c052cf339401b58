#include "OstrelSessions/Sftp/SftpClient.h"

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/Text.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;

constexpr size_t textPieceSize = size_t{1} << 20;
const char* const closedAccess = "File access to this host is closed.";

Deadline operationDeadline(const SshConnection& connection)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(connection.options().operationTimeout));
}

[[noreturn]] void notOpen()
{
    throw SshError("The SSH connection is not open.");
}

// A call that returns a status, repeated while the library would block.
template <class Call> long long retryStatus(SshConnection& connection, Deadline deadline, Call call)
{
    for (;;) {
        const long long rc = call();
        if (rc != LIBSSH2_ERROR_EAGAIN)
            return rc;
        connection.waitSocket(deadline);
    }
}

// A call that returns a handle: retried while it gives none and the session would block.
template <class Call> auto retryHandle(SshConnection& connection, Deadline deadline, Call call)
{
    for (;;) {
        auto handle = call();
        if (handle)
            return handle;
        if (!connection.session())
            notOpen();
        if (libssh2_session_last_errno(connection.session()) != LIBSSH2_ERROR_EAGAIN)
            return handle;
        connection.waitSocket(deadline);
    }
}

std::string lossyUtf8(const char* data, size_t size)
{
    return platform::Text::repairUtf8(std::string_view(data, size));
}

RemoteFileEntry entryFrom(const LIBSSH2_SFTP_ATTRIBUTES& attrs, std::string name, std::string fullPath)
{
    const bool hasMode = attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS;
    const unsigned long mode = hasMode ? attrs.permissions : 0;
    RemoteFileEntry entry;
    entry.name = std::move(name);
    entry.fullPath = std::move(fullPath);
    entry.isDirectory = hasMode && (mode & 0170000) == 0040000;
    entry.isLink = hasMode && (mode & 0170000) == 0120000;
    if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)
        entry.size = int64_t(std::min<uint64_t>(attrs.filesize, uint64_t(std::numeric_limits<int64_t>::max())));
    if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
        entry.modified = FileTime(std::chrono::duration<double>(double(attrs.mtime)));
    if (attrs.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
        entry.owner = std::to_string(attrs.uid);
        entry.group = std::to_string(attrs.gid);
    }
    entry.permissions = int64_t(mode & 07777);
    return entry;
}

std::string reasonFor(unsigned long code)
{
    switch (code) {
    case 2:
    case 10: return "No such file or directory";
    case 3: return "Permission denied";
    case 4: return "The server refused";
    case 8: return "The server does not support this";
    case 11: return "It already exists";
    case 12: return "The file system is read-only";
    case 14:
    case 15: return "No space left on the server";
    case 18: return "The directory is not empty";
    case 19: return "It is not a directory";
    default: return fmt::format("The server refused (code {})", code);
    }
}

} // namespace

std::shared_ptr<Sftp> SshConnection::openSftp()
{
    return SftpClient::open(shared_from_this());
}

// --- SftpClient ---

std::shared_ptr<SftpClient> SftpClient::open(const std::shared_ptr<SshConnection>& connection)
{
    auto [sftp, home] = connection->perform([&] {
        SshConnection& c = *connection;
        if (!c.session())
            notOpen();
        LIBSSH2_SFTP* handle = retryHandle(c, operationDeadline(c), [&] { return libssh2_sftp_init(c.session()); });
        if (!handle)
            throw RemoteFileError("This server has no SFTP: " + c.lastError());
        std::string folder = "/";
        try {
            char buffer[4096] = {};
            const auto rc = retryStatus(c, operationDeadline(c), [&] {
                return libssh2_sftp_symlink_ex(handle, ".", 1, buffer, sizeof buffer - 1, LIBSSH2_SFTP_REALPATH);
            });
            if (rc > 0)
                folder = lossyUtf8(buffer, std::min<size_t>(size_t(rc), sizeof buffer));
        } catch (...) {
            // The subsystem is started but unusable: shut it down before passing the failure on.
            const Deadline limit = Clock::now() + 5s;
            try {
                while (c.session() && libssh2_sftp_shutdown(handle) == LIBSSH2_ERROR_EAGAIN)
                    c.waitSocket(limit);
            } catch (const std::exception&) {
            }
            throw;
        }
        return std::pair{handle, folder};
    });
    return std::make_shared<SftpClient>(Private{}, connection, sftp, std::move(home));
}

SftpClient::SftpClient(Private, std::shared_ptr<SshConnection> connection, LIBSSH2_SFTP* sftp, std::string home)
    : m_connection(std::move(connection)), m_sftp(sftp), m_home(std::move(home))
{
}

std::string SftpClient::fileName(const std::string& path)
{
    std::string trimmed = path;
    if (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::string last;
    size_t i = 0;
    while (i < trimmed.size()) {
        const size_t slash = trimmed.find('/', i);
        const size_t end = slash == std::string::npos ? trimmed.size() : slash;
        if (end > i)
            last = trimmed.substr(i, end - i);
        i = end + 1;
    }
    return last.empty() ? trimmed : last;
}

RemoteFileError SftpClient::failure(const std::string& action, const std::string& path) const
{
    const std::string head = action + " '" + path + "'";
    Ssh2Session* session = m_connection->session();
    if (!m_sftp || !session)
        return RemoteFileError(head + ": the connection is closed.");
    if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_SFTP_PROTOCOL)
        return RemoteFileError(head + ": " + m_connection->lastError());
    const unsigned long code = libssh2_sftp_last_error(m_sftp);
    return RemoteFileError(head + ": " + reasonFor(code) + ".", code == 2 || code == 10);
}

template <class Call> void SftpClient::simple(const char* action, const std::string& path, Call call)
{
    m_connection->perform([&] {
        if (!m_sftp || !m_connection->session())
            throw RemoteFileError(closedAccess);
        const auto rc = retryStatus(*m_connection, operationDeadline(*m_connection), [&] { return call(m_sftp); });
        if (rc != 0)
            throw failure(action, path);
    });
}

RemoteFileEntry SftpClient::statSync(const std::string& path, bool followLinks)
{
    if (!m_sftp || !m_connection->session())
        throw RemoteFileError(closedAccess);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const auto rc = retryStatus(*m_connection, operationDeadline(*m_connection), [&] {
        return libssh2_sftp_stat_ex(m_sftp, path.data(), unsigned(path.size()),
                                    followLinks ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &attrs);
    });
    if (rc != 0)
        throw failure("Cannot read", path);
    return entryFrom(attrs, fileName(path), path);
}

RemoteFileEntry SftpClient::stat(const std::string& path, bool followLinks)
{
    return m_connection->perform([&] { return statSync(path, followLinks); });
}

std::optional<std::string> SftpClient::realPath(const std::string& path)
{
    return m_connection->perform([&]() -> std::optional<std::string> {
        if (!m_sftp || !m_connection->session())
            throw RemoteFileError(closedAccess);
        std::string buffer(4096, '\0');
        const auto rc = retryStatus(*m_connection, operationDeadline(*m_connection), [&] {
            return libssh2_sftp_symlink_ex(m_sftp, path.data(), unsigned(path.size()), buffer.data(),
                                           unsigned(buffer.size()), LIBSSH2_SFTP_REALPATH);
        });
        if (rc <= 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(rc));
        return buffer;
    });
}

bool SftpClient::exists(const std::string& path)
{
    try {
        stat(path, true);
        return true;
    } catch (const RemoteFileError& error) {
        if (!error.notFound())
            throw;
    }
    try {
        stat(path, false);
        return true;
    } catch (const RemoteFileError& error) {
        if (!error.notFound())
            throw;
    }
    return false;
}

std::vector<RemoteFileEntry> SftpClient::list(const std::string& path)
{
    return m_connection->perform([&] {
        SshConnection& c = *m_connection;
        if (!m_sftp || !c.session())
            throw RemoteFileError(closedAccess);
        LIBSSH2_SFTP_HANDLE* dir = retryHandle(c, operationDeadline(c), [&] {
            return libssh2_sftp_open_ex(m_sftp, path.data(), unsigned(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
        });
        if (!dir)
            throw failure("Cannot list", path);
        const auto closeDir = [&] {
            const Deadline limit = Clock::now() + 5s;
            try {
                while (c.session() && libssh2_sftp_close_handle(dir) == LIBSSH2_ERROR_EAGAIN)
                    c.waitSocket(limit);
            } catch (const std::exception&) {
            }
        };
        const std::string base = !path.empty() && path.back() == '/' ? path : path + "/";
        std::vector<RemoteFileEntry> entries;
        try {
            for (;;) {
                char name[1024] = {};
                LIBSSH2_SFTP_ATTRIBUTES attrs{};
                const auto rc = retryStatus(c, operationDeadline(c), [&] {
                    return libssh2_sftp_readdir_ex(dir, name, sizeof name - 1, nullptr, 0, &attrs);
                });
                if (rc == 0)
                    break;
                if (rc < 0)
                    throw failure("Cannot list", path);
                std::string text = lossyUtf8(name, std::min<size_t>(size_t(rc), sizeof name));
                if (text == "." || text == "..")
                    continue;
                if (entries.size() >= m_listLimit)
                    throw tooManyEntries(c.options().host);
                entries.push_back(entryFrom(attrs, text, base + text));
            }
        } catch (...) {
            closeDir();
            throw;
        }
        closeDir();
        return entries;
    });
}

void SftpClient::createDirectory(const std::string& path)
{
    simple("Cannot create the directory", path, [&](LIBSSH2_SFTP* s) {
        return libssh2_sftp_mkdir_ex(s, path.data(), unsigned(path.size()), 0777);
    });
}

void SftpClient::rename(const std::string& oldPath, const std::string& newPath)
{
    simple("Cannot rename", oldPath, [&](LIBSSH2_SFTP* s) {
        return libssh2_sftp_rename_ex(s, oldPath.data(), unsigned(oldPath.size()), newPath.data(),
                                      unsigned(newPath.size()),
                                      LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
    });
}

void SftpClient::deleteFile(const std::string& path)
{
    simple("Cannot delete", path,
           [&](LIBSSH2_SFTP* s) { return libssh2_sftp_unlink_ex(s, path.data(), unsigned(path.size())); });
}

void SftpClient::chmod(const std::string& path, int64_t mode)
{
    simple("Cannot change the permissions of", path, [&](LIBSSH2_SFTP* s) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        attrs.permissions = static_cast<unsigned long>(mode & 07777);
        return libssh2_sftp_stat_ex(s, path.data(), unsigned(path.size()), LIBSSH2_SFTP_SETSTAT, &attrs);
    });
}

void SftpClient::deleteDirectory(const std::string& path, bool recursive, const CancelToken& cancel)
{
    if (recursive) {
        for (const auto& entry : list(path)) {
            cancel.throwIfCancelled();
            if (entry.isDirectory && !entry.isLink)
                deleteDirectory(entry.fullPath, true, cancel);
            else
                deleteFile(entry.fullPath);
        }
    }
    simple("Cannot delete the directory", path,
           [&](LIBSSH2_SFTP* s) { return libssh2_sftp_rmdir_ex(s, path.data(), unsigned(path.size())); });
}

LIBSSH2_SFTP_HANDLE* SftpClient::openHandle(const std::string& path, unsigned long flags, int64_t offset,
                                            const char* what)
{
    if (!m_sftp || !m_connection->session())
        throw RemoteFileError(closedAccess);
    LIBSSH2_SFTP_HANDLE* file = retryHandle(*m_connection, operationDeadline(*m_connection), [&] {
        return libssh2_sftp_open_ex(m_sftp, path.data(), unsigned(path.size()), flags, 0644, LIBSSH2_SFTP_OPENFILE);
    });
    if (!file)
        throw failure(what, path);
    if (offset > 0)
        libssh2_sftp_seek64(file, uint64_t(offset));
    return file;
}

std::shared_ptr<ByteSource> SftpClient::openRead(const std::string& path, int64_t offset)
{
    auto* file = m_connection->perform([&] { return openHandle(path, LIBSSH2_FXF_READ, offset, "Cannot open"); });
    return std::make_shared<SftpReadFile>(m_connection, file, path);
}

std::shared_ptr<ByteSink> SftpClient::openWrite(const std::string& path, int64_t offset)
{
    const unsigned long flags = offset > 0 ? LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT
                                           : LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
    auto* file = m_connection->perform([&] { return openHandle(path, flags, offset, "Cannot write"); });
    return std::make_shared<SftpWriteFile>(m_connection, file, path);
}

std::shared_ptr<ByteSource> SftpClient::openRange(const std::string& path, int64_t offset, int64_t length)
{
    auto* file = m_connection->perform([&] { return openHandle(path, LIBSSH2_FXF_READ, offset, "Cannot open"); });
    return std::make_shared<SftpReadFile>(m_connection, file, path, std::max<int64_t>(length, 0));
}

std::shared_ptr<ByteSink> SftpClient::openWriteAt(const std::string& path, int64_t offset)
{
    auto* file = m_connection->perform([&] {
        LIBSSH2_SFTP_HANDLE* handle = openHandle(path, LIBSSH2_FXF_WRITE, 0, "Cannot write");
        libssh2_sftp_seek64(handle, uint64_t(std::max<int64_t>(offset, 0)));
        return handle;
    });
    return std::make_shared<SftpWriteFile>(m_connection, file, path);
}

std::string SftpClient::readAllText(const std::string& path, int64_t maxBytes)
{
    const RemoteFileEntry entry = stat(path, true);
    if (maxBytes < entry.size)
        throw RemoteFileError(fmt::format("'{}' is {} bytes, larger than the {} bytes that can be opened as text.",
                                          path, entry.size, maxBytes));
    auto file = openRead(path, 0);
    std::string buffer;
    try {
        while (auto chunk = file->read(textPieceSize)) {
            if (chunk->empty())
                break;
            buffer.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
            if (int64_t(buffer.size()) > maxBytes)
                throw RemoteFileError(
                    fmt::format("'{}' is larger than the {} bytes that can be opened as text.", path, maxBytes));
        }
    } catch (...) {
        file->close();
        throw;
    }
    file->close();
    return platform::Text::repairUtf8(buffer);
}

void SftpClient::writeAllText(const std::string& path, const std::string& text)
{
    auto file = openWrite(path, 0);
    try {
        file->write(asBytes(text));
    } catch (...) {
        try {
            file->close();
        } catch (const std::exception&) {
        }
        throw;
    }
    file->close();
}

namespace {

// Copies the way the pump does, then closes the sink before the source; on failure the
// sink's close failure is dropped and the copy's failure passes on.
void copyAndClose(ByteSource& source, ByteSink& sink, const ProgressCallback& progress, int64_t offset,
                  const CancelToken& cancel)
{
    try {
        TransferPump::copy(source, sink, progress, offset, cancel);
    } catch (...) {
        try {
            sink.close();
        } catch (const std::exception&) {
        }
        source.close();
        throw;
    }
    try {
        sink.close();
    } catch (...) {
        source.close();
        throw;
    }
    source.close();
}

} // namespace

void SftpClient::download(const std::string& remotePath, const std::string& localPath, const ProgressCallback& progress,
                          int64_t resumeOffset, const CancelToken& cancel)
{
    if (resumeOffset < 0)
        throw RemoteFileError("A copy cannot start before the first byte.");
    auto remote = openRead(remotePath, resumeOffset);
    std::unique_ptr<FileByteSink> local;
    try {
        local = std::make_unique<FileByteSink>(localPath, resumeOffset);
    } catch (...) {
        remote->close();
        throw;
    }
    copyAndClose(*remote, *local, progress, resumeOffset, cancel);
}

void SftpClient::upload(const std::string& localPath, const std::string& remotePath, const ProgressCallback& progress,
                        int64_t resumeOffset, const CancelToken& cancel)
{
    if (resumeOffset < 0)
        throw RemoteFileError("A copy cannot start before the first byte.");
    FileByteSource local(localPath, resumeOffset);
    std::shared_ptr<ByteSink> remote;
    try {
        remote = openWrite(remotePath, resumeOffset);
    } catch (...) {
        local.close();
        throw;
    }
    copyAndClose(local, *remote, progress, resumeOffset, cancel);
}

void SftpClient::close() noexcept
{
    try {
        m_connection->perform([&] {
            if (!m_sftp)
                return;
            LIBSSH2_SFTP* sftp = m_sftp;
            m_sftp = nullptr;
            const Deadline limit = Clock::now() + 5s;
            try {
                while (m_connection->session() && libssh2_sftp_shutdown(sftp) == LIBSSH2_ERROR_EAGAIN)
                    m_connection->waitSocket(limit);
            } catch (const std::exception&) {
            }
        });
    } catch (const std::exception&) {
        // The connection is gone; its session freed everything with it.
    }
}

// --- SftpFile ---

SftpFile::SftpFile(std::shared_ptr<SshConnection> connection, LIBSSH2_SFTP_HANDLE* file, std::string path,
                   int64_t limit)
    : m_connection(std::move(connection)), m_file(file), m_path(std::move(path)), m_unread(limit)
{
}

std::optional<Bytes> SftpFile::readChunk(size_t upTo)
{
    upTo = std::max<size_t>(upTo, 1);
    if (m_readStart == m_readEnd && !m_atEnd) {
        m_connection->perform([&] {
            if (!m_file || !m_connection->session())
                throw RemoteFileError("'" + m_path + "' is closed.");
            // Fills at least what was asked for. The room offered is what the library measures
            // its read-ahead by, so it never falls below ReadAhead while filling.
            if (m_read.size() < upTo + ReadAhead)
                m_read.resize(upTo + ReadAhead);
            m_readStart = m_readEnd = 0;
            Deadline stall = operationDeadline(*m_connection);
            while (m_readEnd < upTo) {
                size_t room = m_read.size() - m_readEnd;
                if (m_unread >= 0) {
                    // The library keeps up to four times the room asked for: a quarter of what
                    // is left keeps its read-ahead inside the range.
                    if (m_unread == 0) {
                        m_atEnd = true;
                        break;
                    }
                    room = std::min<size_t>(room, size_t(std::max<int64_t>(m_unread / 4, 1)));
                }
                const auto rc = libssh2_sftp_read(m_file, reinterpret_cast<char*>(m_read.data() + m_readEnd), room);
                if (rc > 0) {
                    m_readEnd += size_t(rc);
                    if (m_unread >= 0)
                        m_unread -= int64_t(rc);
                    stall = operationDeadline(*m_connection);
                } else if (rc == 0) {
                    m_atEnd = true;
                    break;
                } else if (rc == LIBSSH2_ERROR_EAGAIN) {
                    m_connection->waitSocket(stall);
                } else {
                    m_readEnd = 0;
                    throw RemoteFileError("Reading '" + m_path + "' failed: " + m_connection->lastError());
                }
            }
        });
    }
    if (m_readStart == m_readEnd)
        return std::nullopt;
    const size_t count = std::min(upTo, m_readEnd - m_readStart);
    Bytes chunk(m_read.begin() + static_cast<ptrdiff_t>(m_readStart),
                m_read.begin() + static_cast<ptrdiff_t>(m_readStart + count));
    m_readStart += count;
    return chunk;
}

void SftpFile::sendPending(size_t keep, bool queuedOnly, const CancelToken& cancel)
{
    using namespace std::chrono_literals;
    Deadline stall = operationDeadline(*m_connection);
    while (queuedOnly ? m_queued > 0 : pendingSize() > keep) {
        // Never less than the library already holds: it skips that much of what it is given.
        const size_t given = queuedOnly ? m_queued : std::max(m_queued, std::min(pendingSize(), WriteWindow));
        const auto rc = libssh2_sftp_write(m_file, reinterpret_cast<const char*>(m_pending.data() + m_pendingStart),
                                           given);
        if (rc > 0) {
            m_pendingStart += size_t(rc);
            m_queued = given - size_t(rc);
            stall = operationDeadline(*m_connection);
            continue;
        }
        m_queued = given;
        // The library answers 0, not "would block", while the channel's window is full and no
        // request has been acknowledged yet (Dropbear's window is 24 KiB): a wait as well.
        if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
            throw RemoteFileError("Writing '" + m_path + "' failed: " + m_connection->lastError());
        cancel.throwIfCancelled();
        if (Clock::now() >= stall)
            throw SshTimeout();
        // Short waits, so a cancel is seen soon even while the server is slow.
        m_connection->waitSocket(std::min(stall, Clock::now() + 50ms));
    }
    if (m_pendingStart == m_pending.size()) {
        m_pending.clear();
        m_pendingStart = 0;
    }
}

void SftpFile::writeAll(ByteView bytes, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    // What the last write left unacknowledged goes in front of the new bytes; both are copied
    // here, by the caller, so the connection's thread spends its time on the wire.
    // Two buffers take turns, so their memory is reused rather than mapped afresh each time.
    Bytes next = std::move(m_spare);
    next.assign(m_pending.begin() + static_cast<ptrdiff_t>(m_pendingStart), m_pending.end());
    next.insert(next.end(), bytes.begin(), bytes.end());
    m_spare = std::move(m_pending);
    m_pending = std::move(next);
    m_pendingStart = 0;
    m_connection->perform([&] {
        if (!m_file || !m_connection->session())
            throw RemoteFileError("'" + m_path + "' is closed.");
        try {
            sendPending(std::min(pendingSize() / 2, WriteWindow / 2), false, cancel);
            m_writeFailed = false;
        } catch (...) {
            m_writeFailed = true;
            throw;
        }
    });
}

bool SftpFile::closeHandle() noexcept
{
    try {
        return m_connection->perform([&] {
            if (!m_file)
                return true;
            if (!m_connection->session()) {
                m_file = nullptr;
                return false;
            }
            bool finished = true;
            try {
                sendPending(0, m_writeFailed, {});
            } catch (const std::exception&) {
                finished = false;
            }
            m_pending.clear();
            m_pendingStart = 0;
            LIBSSH2_SFTP_HANDLE* file = m_file;
            m_file = nullptr;
            if (!finished)
                return false;   // a close request now would land inside the unfinished write
            const auto rc = retryStatus(*m_connection, operationDeadline(*m_connection),
                                        [&] { return libssh2_sftp_close_handle(file); });
            return rc == 0;
        });
    } catch (const std::exception&) {
        // The close never reached its end (connection gone, time-out, cancelled).
        return false;
    }
}

void SftpWriteFile::close()
{
    if (!closeHandle())
        throw RemoteFileError("Finishing the remote file failed: the server reported an error when it was closed.");
}

} // namespace ostrel::sessions
