#include "OstrelSessions/Sftp/SftpClient.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelSessions/Sftp/SftpReadStream.h"
#include "OstrelSessions/Sftp/SftpTurns.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/Text.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;
using namespace SftpTurns;

constexpr size_t textPieceSize = size_t{1} << 20;
const char* const closedAccess = "File access to this host is closed.";
// How long an abandoned file's removal may take once the server answered the file's end.
constexpr auto RemovalGrace = 5s;
// Room offered past the size a listing showed: enough that the library's read-ahead sends a
// request beyond the end with the last one, so the end is found in the same round trip.
constexpr int64_t ProbeRead = 8192;

// libssh2 sends one packet at a time for the whole session, and only the call that began a
// packet can finish it: until it is out, every other send of the connection is refused, and no
// other channel, fresh or not, can be used. So a cancel lets a packet half on the wire go out
// first, for at most CleanupGrace; one the server takes no more of leaves `channel` silent.
// True when the caller may stop now.
bool stopsAfterPacket(SshConnection& connection, const CancelToken& cancel, std::optional<Deadline>& finishBy,
                      SftpChannel& channel)
{
    if (!cancel.isCancelled())
        return false;
    Ssh2Session* session = connection.session();
    if (!session || !(libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND))
        return true;
    if (!finishBy)
        finishBy = Clock::now() + CleanupGrace;
    if (Clock::now() < *finishBy)
        return false;
    channel.silent = true;
    return true;
}

// The wait of a loop that stopsAfterPacket() guards: until the socket is ready or `until`,
// woken by a cancel. Once the cancel lets a packet go out first, its token would end every wait
// at once, so the grace's end bounds the wait instead; the loop's next look then stops it.
void waitBeforePacketEnd(SshConnection& connection, Deadline until, const CancelToken& cancel,
                         const std::optional<Deadline>& finishBy)
{
    if (!finishBy)
        return connection.waitSocket(until, cancel);
    try {
        connection.waitSocket(std::min(until, *finishBy));
    } catch (const SshTimeout&) {
        if (until <= *finishBy)
            throw;
    }
}

Deadline operationDeadline(const SshConnection& connection)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(connection.options().operationTimeout));
}

[[noreturn]] void notOpen()
{
    throw SshError("The SSH connection is not open.");
}

// A wait for the answer to a request the library sent. The library matches an answer to the
// step that asked, not to the request: a step given up at its deadline stays the pending one, and
// the next step of its kind, whatever it asks, would take the late answer for its own (a look at
// one path would be given another's attributes). So a channel whose step timed out is given up,
// as one a cancel left unanswered is.
template <class Wait> void waitOrGiveUp(SftpChannel& channel, Wait wait)
{
    try {
        wait();
    } catch (const SshTimeout&) {
        channel.stuck = true;
        throw;
    }
}

// A call that returns a status, repeated while the library would block.
template <class Call>
long long retryStatus(SshConnection& connection, SftpChannel& channel, Deadline deadline, Call call)
{
    for (;;) {
        const long long rc = call();
        if (rc != LIBSSH2_ERROR_EAGAIN)
            return rc;
        waitOrGiveUp(channel, [&] { connection.waitSocket(deadline); });
    }
}

// A status call repeated while the library would block, which a cancel ends: the server gets
// CleanupGrace to answer what is out, as at the end of any cancelled copy, and a channel it left
// unanswered is given up, since the library would take the late answer for its next request's.
template <class Call>
long long retryUnlessCancelled(SshConnection& connection, SftpChannel& channel, const CancelToken& cancel, Call call)
{
    const Deadline deadline = operationDeadline(connection);
    std::optional<Deadline> graceEnd;
    for (;;) {
        const long long rc = call();
        if (rc != LIBSSH2_ERROR_EAGAIN)
            return rc;
        if (cancel.isCancelled() && !graceEnd)
            graceEnd = Clock::now() + CleanupGrace;
        if (graceEnd && Clock::now() >= *graceEnd) {
            channel.stuck = true;
            cancel.throwIfCancelled();
        }
        waitOrGiveUp(channel, [&] { waitBeforePacketEnd(connection, deadline, cancel, graceEnd); });
    }
}

// A call that returns a handle: retried while it gives none and the session would block.
template <class Call> auto retryHandle(SshConnection& connection, SftpChannel& channel, Deadline deadline, Call call)
{
    for (;;) {
        auto handle = call();
        if (handle)
            return handle;
        if (!connection.session())
            notOpen();
        if (libssh2_session_last_errno(connection.session()) != LIBSSH2_ERROR_EAGAIN)
            return handle;
        waitOrGiveUp(channel, [&] { connection.waitSocket(deadline); });
    }
}

// A start the time limit cut short stays begun in the library, which would finish its channel's
// open with the next open of any kind: it is seen to its end on the queue and shut down unused.
void finishStartLater(const std::shared_ptr<SshConnection>& connection)
{
    connection->queue().async([weak = std::weak_ptr(connection)] {
        const auto c = weak.lock();
        if (!c || !c->session())
            return;
        try {
            c->perform([&] {
                const Deadline limit = operationDeadline(*c);
                LIBSSH2_SFTP* handle = nullptr;
                while (!(handle = libssh2_sftp_init(c->session())) &&
                       libssh2_session_last_errno(c->session()) == LIBSSH2_ERROR_EAGAIN)
                    c->waitSocket(limit);
                while (handle && c->session() && libssh2_sftp_shutdown(handle) == LIBSSH2_ERROR_EAGAIN)
                    c->waitSocket(limit);
            });
        } catch (const std::exception&) {
        }
    });
}

std::string lossyUtf8(const char* data, size_t size)
{
    return platform::Text::repairUtf8(std::string_view(data, size));
}

RemoteFileEntry entryFrom(const LIBSSH2_SFTP_ATTRIBUTES& attrs, std::string name, std::string fullPath)
{
    SftpWire::Attributes wire;
    if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)
        wire.size = attrs.filesize;
    if (attrs.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
        wire.uid = uint32_t(attrs.uid);
        wire.gid = uint32_t(attrs.gid);
    }
    if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
        wire.permissions = uint32_t(attrs.permissions);
    if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
        wire.accessTime = uint32_t(attrs.atime);
        wire.modifyTime = uint32_t(attrs.mtime);
    }
    return SftpWire::entryFrom(wire, std::move(name), std::move(fullPath));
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
        SftpChannel starting;   // the subsystem is shut down below on any failure, never reused
        LIBSSH2_SFTP* handle = nullptr;
        try {
            handle = retryHandle(c, starting, operationDeadline(c), [&] { return libssh2_sftp_init(c.session()); });
        } catch (const SshTimeout&) {
            finishStartLater(connection);
            throw;
        }
        if (!handle) {
            const int code = libssh2_session_last_errno(c.session());
            if (code == LIBSSH2_ERROR_SFTP_PROTOCOL || code == LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED)
                throw SftpNotSpoken("The SFTP subsystem answered with something else: " + c.lastError());
            throw RemoteFileError("This server has no SFTP: " + c.lastError());
        }
        std::string folder = "/";
        try {
            char buffer[4096] = {};
            const auto rc = retryStatus(c, starting, operationDeadline(c), [&] {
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
    : m_connection(std::move(connection)), m_channel(std::make_shared<SftpChannel>()), m_home(std::move(home))
{
    m_channel->sftp = sftp;
}

SftpClient::~SftpClient()
{
    if (!m_pipeline)
        return;
    try {
        m_connection->perform([&] { m_pipeline.reset(); });
    } catch (const std::exception&) {
        // The connection is gone; its session freed the channel with everything else.
        m_pipeline.reset();
    }
}

std::shared_ptr<SftpPipeline> SftpClient::pipeline(const CancelToken& cancel)
{
    if (m_closed || !m_connection->session())
        return nullptr;
    if (m_pipeline && m_pipeline->failure())
        m_pipeline.reset();
    if (m_pipelineRefused || (m_pipeline && m_pipeline->isStarted()))
        return m_pipeline;
    // An opening that a cancel or the deadline cut short goes on where it stopped: the server
    // may only be slow, and a channel freed unanswered would hold the cancel.
    try {
        if (!m_pipeline)
            m_pipeline = SftpPipeline::create(*m_connection, cancel);
        m_pipeline->start(operationDeadline(*m_connection), cancel);
    } catch (const RemoteFileError&) {
        // The server has no room for a second SFTP channel: everything goes the plain way.
        m_pipeline.reset();
        m_pipelineRefused = true;
    } catch (const SshError&) {
        m_pipeline.reset();
        m_pipelineRefused = true;
    }
    return m_pipeline;
}

std::vector<std::optional<RemoteFileEntry>> SftpClient::lstatAll(const std::vector<std::string>& paths,
                                                                 const CancelToken& cancel)
{
    return SftpBatch::lstatAll(*this, paths, cancel);
}

bool SftpClient::batches(SftpBatch::Way way, const CancelToken& cancel)
{
    return m_connection->perform([&] {
        const auto pipe = pipeline(cancel);
        return pipe && (way == SftpBatch::Way::Download || pipe->offers(SftpPipeline::posixRename));
    });
}

LIBSSH2_SFTP* SftpClient::channel(std::optional<Deadline> deadline, const CancelToken& cancel)
{
    if (m_closed || !m_connection->session())
        throw RemoteFileError(closedAccess);
    // A cancelled step sends nothing rather than wait for a given-up channel's server to let go.
    if (cancel.isCancelled() && (m_channel->stuck || !m_channel->sftp))
        cancel.throwIfCancelled();
    // First, so that a removal the server leaves unanswered has its channel replaced below: the
    // library would take a later removal on it for that one.
    sweepStrays();
    if (m_channel->stuck && m_channel->sftp) {
        // The server's process behind a channel given up must be gone before the next channel
        // opens, or Dropbear may close the new one (see SshConnection::endChannel).
        LIBSSH2_SFTP* old = std::exchange(m_channel->sftp, nullptr);
        m_connection->endChannel(libssh2_sftp_get_channel(old));
        m_retired.push_back(old);
    }
    // Channels given up are shut down once the server lets them go; until then they wait.
    std::erase_if(m_retired, [](LIBSSH2_SFTP* old) { return libssh2_sftp_shutdown(old) != LIBSSH2_ERROR_EAGAIN; });
    if (!m_channel->sftp) {
        // Requests a cancel left unanswered would otherwise stand in front of every new one.
        // A cancel gives the server the cleanup grace here too: a server that stopped answering
        // after a cancel left the old channel unanswered would hold the next cancelled step. The
        // library keeps the half-opened channel and goes on with it at the next call.
        const Deadline limit = deadline.value_or(operationDeadline(*m_connection));
        std::optional<Deadline> graceEnd;
        LIBSSH2_SFTP* fresh = nullptr;
        for (;;) {
            fresh = libssh2_sftp_init(m_connection->session());
            if (fresh || libssh2_session_last_errno(m_connection->session()) != LIBSSH2_ERROR_EAGAIN)
                break;
            if (cancel.isCancelled() && !graceEnd)
                graceEnd = Clock::now() + CleanupGrace;
            if (graceEnd && Clock::now() >= *graceEnd)
                cancel.throwIfCancelled();
            waitBeforePacketEnd(*m_connection, limit, cancel, graceEnd);
        }
        if (!fresh)
            throw RemoteFileError("File access to this host could not be started again: " + m_connection->lastError());
        m_channel = std::make_shared<SftpChannel>();
        m_channel->sftp = fresh;
    }
    return m_channel->sftp;
}

// What a cancel or a failure left on a server that was silent then goes at the first step once
// the server answers, not only at the close. A server still silent gets a moment, and the step
// goes on (on a fresh channel next time).
void SftpClient::sweepStrays()
{
    if (m_strays.empty() || m_sweeping)
        return;
    try {
        removeStrays(Clock::now() + CleanupGrace);
    } catch (const std::exception&) {
    }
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
    if (!m_channel->sftp || !session)
        return RemoteFileError(head + ": the connection is closed.");
    const int code = libssh2_session_last_errno(session);
    if (code != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        // A dropped or silent connection is said so, whatever step met it.
        const std::string cause = CopyFailure::fromLibrary(code, 0, m_connection->lastError());
        if (cause == CopyFailure::connectionLost || cause == CopyFailure::serverSilent)
            return RemoteFileError(cause);
        return RemoteFileError(head + ": " + m_connection->lastError());
    }
    const unsigned long status = libssh2_sftp_last_error(m_channel->sftp);
    return RemoteFileError(head + ": " + SftpWire::statusReason(uint32_t(status)) + ".", status == 2 || status == 10);
}

template <class Call> void SftpClient::simple(const char* action, const std::string& path, Call call)
{
    m_connection->perform([&] {
        LIBSSH2_SFTP* sftp = channel();
        const auto rc =
            retryStatus(*m_connection, *m_channel, operationDeadline(*m_connection), [&] { return call(sftp); });
        if (rc != 0)
            throw failure(action, path);
    });
}

RemoteFileEntry SftpClient::statSync(const std::string& path, bool followLinks, const CancelToken& cancel)
{
    LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const auto rc = retryUnlessCancelled(*m_connection, *m_channel, cancel, [&] {
        return libssh2_sftp_stat_ex(sftp, path.data(), unsigned(path.size()),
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

RemoteFileEntry SftpClient::stat(const std::string& path, bool followLinks, const CancelToken& cancel)
{
    return m_connection->perform([&] { return statSync(path, followLinks, cancel); });
}

std::optional<std::string> SftpClient::realPath(const std::string& path)
{
    return realPath(path, CancelToken{});
}

std::optional<std::string> SftpClient::realPath(const std::string& path, const CancelToken& cancel)
{
    return m_connection->perform([&]() -> std::optional<std::string> {
        LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
        std::string buffer(4096, '\0');
        const auto rc = retryUnlessCancelled(*m_connection, *m_channel, cancel, [&] {
            return libssh2_sftp_symlink_ex(sftp, path.data(), unsigned(path.size()), buffer.data(),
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
    return exists(path, CancelToken{});
}

bool SftpClient::exists(const std::string& path, const CancelToken& cancel)
{
    // The entry itself, not what a link points to: one request answers for a dangling link too.
    try {
        stat(path, false, cancel);
        return true;
    } catch (const RemoteFileError& error) {
        if (!error.notFound())
            throw;
    }
    return false;
}

std::vector<RemoteFileEntry> SftpClient::list(const std::string& path)
{
    return list(path, CancelToken{});
}

std::vector<RemoteFileEntry> SftpClient::list(const std::string& path, const CancelToken& cancel)
{
    return m_connection->perform([&] {
        SshConnection& c = *m_connection;
        LIBSSH2_SFTP_HANDLE* dir = openHandle(path, 0, 0, "Cannot list", cancel, LIBSSH2_SFTP_OPENDIR);
        const auto closeDir = [&] {
            // A channel given up is not asked again: its server goes with it, the folder's handle too.
            if (m_channel->stuck)
                return;
            const Deadline limit = Clock::now() + (cancel.isCancelled() ? Clock::duration(CleanupGrace) : 5s);
            try {
                while (c.session() && libssh2_sftp_close_handle(dir) == LIBSSH2_ERROR_EAGAIN)
                    c.waitSocket(limit);
            } catch (const std::exception&) {
                m_channel->stuck = true;    // the close's answer would wait there unclaimed
            }
        };
        const std::string base = !path.empty() && path.back() == '/' ? path : path + "/";
        std::vector<RemoteFileEntry> entries;
        size_t listedBytes = 0;
        try {
            for (;;) {
                cancel.throwIfCancelled();
                char name[1024] = {};
                LIBSSH2_SFTP_ATTRIBUTES attrs{};
                const auto rc = retryUnlessCancelled(c, *m_channel, cancel, [&] {
                    return libssh2_sftp_readdir_ex(dir, name, sizeof name - 1, nullptr, 0, &attrs);
                });
                if (rc == 0)
                    break;
                if (rc < 0)
                    throw failure("Cannot list", path);
                const std::string raw(name, std::min<size_t>(size_t(rc), sizeof name - 1));
                if (raw == "." || raw == "..")
                    continue;
                listedBytes += 2 * raw.size() + base.size();
                if (entries.size() >= m_listLimit || listedBytes > m_listByteLimit)
                    throw tooManyEntries(c.options().host);
                // The name is shown as UTF-8; the path keeps the server's own bytes, so a name
                // in another encoding can still be opened.
                entries.push_back(entryFrom(attrs, lossyUtf8(raw.data(), raw.size()), base + raw));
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

void SftpClient::createDirectory(const std::string& path, uint32_t mode, const CancelToken& cancel)
{
    m_connection->perform([&] {
        LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
        const auto rc = retryUnlessCancelled(*m_connection, *m_channel, cancel, [&] {
            return libssh2_sftp_mkdir_ex(sftp, path.data(), unsigned(path.size()), long(mode));
        });
        if (rc != 0)
            throw failure("Cannot create the directory", path);
    });
}

void SftpClient::rename(const std::string& oldPath, const std::string& newPath)
{
    rename(oldPath, newPath, CancelToken{});
}

void SftpClient::rename(const std::string& oldPath, const std::string& newPath, const CancelToken& cancel)
{
    m_connection->perform([&] {
        LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
        const auto rc = retryUnlessCancelled(*m_connection, *m_channel, cancel, [&] {
            return libssh2_sftp_rename_ex(sftp, oldPath.data(), unsigned(oldPath.size()), newPath.data(),
                                          unsigned(newPath.size()),
                                          LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
        });
        if (rc != 0)
            throw failure("Cannot rename", oldPath);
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
                                            const char* what, const CancelToken& cancel, int openType)
{
    LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
    const Deadline deadline = operationDeadline(*m_connection);
    LIBSSH2_SFTP_HANDLE* file = nullptr;
    std::optional<Deadline> finishBy;
    for (;;) {
        file = libssh2_sftp_open_ex(sftp, path.data(), unsigned(path.size()), flags, 0644, openType);
        if (file || libssh2_session_last_errno(m_connection->session()) != LIBSSH2_ERROR_EAGAIN)
            break;
        if (stopsAfterPacket(*m_connection, cancel, finishBy, *m_channel)) {
            // The library is half-way through this open: the channel is not used again.
            m_channel->stuck = true;
            cancel.throwIfCancelled();
        }
        waitOrGiveUp(*m_channel, [&] { waitBeforePacketEnd(*m_connection, deadline, cancel, finishBy); });
    }
    if (!file)
        throw failure(what, path);
    if (offset > 0)
        libssh2_sftp_seek64(file, uint64_t(offset));
    return file;
}

std::shared_ptr<ByteSource> SftpClient::openRead(const std::string& path, int64_t offset, const CancelToken& cancel,
                                                 std::optional<int64_t> expectedSize)
{
    const int64_t expected = expectedSize ? std::max<int64_t>(*expectedSize - std::max<int64_t>(offset, 0), 0) : -1;
    // On the client's own channel where it has one: the library's reads move a file at about
    // three quarters of the speed (bench/SftpBench.cpp).
    if (auto stream = SftpReadStream::open(*this, path, offset, cancel, expected))
        return stream;
    auto [file, channel] = m_connection->perform([&] {
        auto* handle = openHandle(path, LIBSSH2_FXF_READ, offset, "Cannot open", cancel);
        return std::pair{handle, m_channel};
    });
    return std::make_shared<SftpReadFile>(m_connection, channel, file, path, -1, cancel, expected);
}

std::shared_ptr<ByteSink> SftpClient::openWrite(const std::string& path, int64_t offset, std::optional<int64_t> length,
                                                const CancelToken& cancel)
{
    if (offset <= 0)
        return openReplacement(path, length, cancel);
    auto [file, channel] = m_connection->perform([&] {
        auto* handle = openHandle(path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT, offset, "Cannot write", cancel);
        return std::pair{handle, m_channel};
    });
    return std::make_shared<SftpWriteFile>(m_connection, channel, file, path);
}

std::shared_ptr<ByteSource> SftpClient::openRange(const std::string& path, int64_t offset, int64_t length,
                                                  const CancelToken& cancel)
{
    auto [file, channel] = m_connection->perform([&] {
        auto* handle = openHandle(path, LIBSSH2_FXF_READ, offset, "Cannot open", cancel);
        return std::pair{handle, m_channel};
    });
    return std::make_shared<SftpReadFile>(m_connection, channel, file, path, std::max<int64_t>(length, 0), cancel);
}

std::shared_ptr<ByteSink> SftpClient::openWriteAt(const std::string& path, int64_t offset, const CancelToken& cancel)
{
    auto [file, channel] = m_connection->perform([&] {
        LIBSSH2_SFTP_HANDLE* handle = openHandle(path, LIBSSH2_FXF_WRITE, 0, "Cannot write", cancel);
        libssh2_sftp_seek64(handle, uint64_t(std::max<int64_t>(offset, 0)));
        return std::pair{handle, m_channel};
    });
    return std::make_shared<SftpWriteFile>(m_connection, channel, file, path);
}

// A link another account made in a shared folder (sticky, anyone may write, like /tmp) could
// lead the new content onto any file of the person's: the server's kernel would not follow it,
// and resolving it here would go round that. Which account a session is the server does not
// say, so only the links of the folder's owner are followed there.
bool SftpClient::plantedInSharedFolder(const std::string& path, const RemoteFileEntry& link,
                                       const CancelToken& cancel)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return false;
    RemoteFileEntry folder;
    try {
        folder = statSync(slash == 0 ? "/" : path.substr(0, slash), true, cancel);
    } catch (const RemoteFileError&) {
        return false;   // the write itself then says what is wrong
    }
    return (folder.permissions & 01000) && (folder.permissions & 02) && !link.owner.empty() && !folder.owner.empty()
        && link.owner != folder.owner;
}

RemoteFileError SftpClient::plantedLinkRefusal(const std::string& path)
{
    return RemoteFileError("'" + path + "' is a link in a shared folder that the folder's owner did not make, so it "
                           "was not followed.");
}

void SftpClient::refusePlantedLink(const std::string& path, const RemoteFileEntry& link, const CancelToken& cancel)
{
    if (link.isLink && m_connection->perform([&] { return plantedInSharedFolder(path, link, cancel); }))
        throw plantedLinkRefusal(path);
}

std::shared_ptr<SftpReplacement> SftpClient::openReplacement(const std::string& path, std::optional<int64_t> length,
                                                              const CancelToken& cancel)
{
    struct Opened {
        std::string target;
        std::string temporary;
        std::optional<RemoteFileEntry> old;
        LIBSSH2_SFTP_HANDLE* handle;
        std::shared_ptr<SftpChannel> channel;
        std::shared_ptr<SftpWriteTarget> stream;
    };
    Opened opened = m_connection->perform([&] {
        Opened out{path, {}, std::nullopt, nullptr, nullptr, nullptr};
        // A link keeps pointing where it did: the file it points to gets the new content.
        try {
            const RemoteFileEntry own = statSync(path, false, cancel);
            if (own.isLink && plantedInSharedFolder(path, own, cancel))
                throw plantedLinkRefusal(path);
            if (own.isLink) {
                char buffer[4096] = {};
                LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
                const auto rc = retryUnlessCancelled(*m_connection, *m_channel, cancel, [&] {
                    return libssh2_sftp_symlink_ex(sftp, path.data(), unsigned(path.size()), buffer, sizeof buffer - 1,
                                                   LIBSSH2_SFTP_REALPATH);
                });
                if (rc > 0)
                    out.target.assign(buffer, std::min<size_t>(size_t(rc), sizeof buffer - 1));
                out.old = statSync(out.target, true, cancel);
            } else {
                out.old = own;
            }
        } catch (const RemoteFileError& error) {
            if (!error.notFound())
                throw;
        }
        if (out.old && out.old->isDirectory)
            throw RemoteFileError("'" + path + "' is a folder, so no file can be put in its place.");
        cancel.throwIfCancelled();
        out.temporary = temporaryNameBeside(out.target);
        // An open a cancel left unanswered may still make its file, or cut the target it opens
        // in place, once the server answers: the sentence says so, as the end of a copy would.
        const auto openCancelled = [&](const CancelledError& cancelled) {
            if (out.temporary == out.target)
                return CopyCancelledError(cancelled.what(), CopyFailure::cutInPlace(out.target));
            return CopyCancelledError(cancelled.what(), CopyFailure::leftBehind(out.old.has_value(), out.temporary));
        };
        // On the client's own channel where it has one: the library's writes move a file at
        // about three quarters of the speed (bench/SftpBench.cpp).
        if (const auto pipe = pipeline(cancel)) {
            uint32_t refused = SftpWire::Ok;
            try {
                out.stream = SftpWriteStream::openOnQueue(*this, pipe, out.temporary, SftpWriteStream::Mode::NewFile,
                                                          refused, cancel);
                // A writable file in a folder that takes no new files: in place is the only way.
                if (!out.stream && out.old && refused == SftpWire::PermissionDenied) {
                    cancel.throwIfCancelled();
                    out.temporary = out.target;
                    out.stream = SftpWriteStream::openOnQueue(*this, pipe, out.temporary,
                                                              SftpWriteStream::Mode::Emptied, refused, cancel);
                }
            } catch (const CancelledError& cancelled) {
                throw openCancelled(cancelled);
            }
            if (!out.stream)
                throw RemoteFileError("Cannot write '" + out.temporary + "': " + SftpWire::statusReason(refused) + ".",
                                      refused == SftpWire::NoSuchFile || refused == 10);
            return out;
        }
        try {
            try {
                out.handle = openHandle(out.temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0,
                                        "Cannot write", cancel);
            } catch (const RemoteFileError&) {
                // A writable file in a folder that takes no new files: in place is the only way.
                if (!out.old || libssh2_sftp_last_error(m_channel->sftp) != LIBSSH2_FX_PERMISSION_DENIED)
                    throw;
                cancel.throwIfCancelled();
                out.temporary = out.target;
                out.handle = openHandle(out.target, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC, 0, "Cannot write", cancel);
            }
        } catch (const CopyCancelledError&) {
            throw;
        } catch (const CancelledError& cancelled) {
            // Only an open that was out when the cancel came can have made anything.
            if (!m_channel->stuck)
                throw;
            if (out.temporary != out.target)
                removeLater(out.temporary);
            throw openCancelled(cancelled);
        }
        out.channel = m_channel;
        return out;
    });
    std::shared_ptr<SftpWriteTarget> file = opened.stream;
    if (!file)
        file = std::make_shared<SftpWriteFile>(m_connection, opened.channel, opened.handle, opened.temporary);
    return std::make_shared<SftpReplacement>(shared_from_this(), std::move(opened.target), std::move(opened.temporary),
                                             length, std::move(opened.old), std::move(file), cancel);
}

void SftpClient::replace(const std::string& from, const std::string& to, const CancelToken& cancel)
{
    m_connection->perform([&] { replaceOnQueue(from, to, cancel); });
}

void SftpClient::replaceOnQueue(const std::string& from, const std::string& to, const CancelToken& cancel,
                                Placing* placing)
{
    Placing ignored;
    Placing& asked = placing ? *placing : ignored;
    const Deadline deadline = operationDeadline(*m_connection);
    // Without a second channel the plain rename below still keeps the old file until the end.
    const auto pipe = pipeline(cancel);
    LIBSSH2_SFTP* sftp = channel(std::nullopt, cancel);
    if (pipe && pipe->offers(SftpPipeline::posixRename)) {
        asked.renameAsked = true;
        const uint32_t code = pipe->extended(SftpPipeline::posixRename, {from, to}, deadline, cancel);
        asked.renameAsked = false;
        if (code == SftpWire::Ok)
            return;
        throw RemoteFileError(CopyFailure::fromStatus(code));
    }
    // Only a rename left unanswered may still happen.
    const auto renameOnce = [&] {
        asked.renameAsked = true;
        const auto answered = retryUnlessCancelled(*m_connection, *m_channel, cancel, [&] {
            return libssh2_sftp_rename_ex(sftp, from.data(), unsigned(from.size()), to.data(), unsigned(to.size()),
                                          LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC
                                              | LIBSSH2_SFTP_RENAME_NATIVE);
        });
        asked.renameAsked = false;
        return answered;
    };
    if (renameOnce() == 0)
        return;
    // The protocol's own rename refuses an existing name: the old file goes only now, once the
    // new one is whole beside it.
    asked.oldRemoved = true;
    const auto rc = retryUnlessCancelled(*m_connection, *m_channel, cancel,
                                         [&] { return libssh2_sftp_unlink_ex(sftp, to.data(), unsigned(to.size())); });
    if (rc != 0 || renameOnce() != 0)
        throw failure("Cannot put the new file in place of", to);
}

std::string SftpClient::readAllText(const std::string& path, int64_t maxBytes)
{
    const RemoteFileEntry entry = stat(path, true);
    if (maxBytes < entry.size)
        throw RemoteFileError(fmt::format("'{}' is {} bytes, larger than the {} bytes that can be opened as text.",
                                          path, entry.size, maxBytes));
    auto file = openRead(path, 0, {}, entry.size);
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
    auto file = openReplacement(path, int64_t(text.size()));
    writeWhole(*file, [&] { file->write(asBytes(text)); });
}

namespace {

// Copies the way the pump does, then closes the sink before the source. On failure the sink is
// abandoned (a replaced file keeps its old version) and the sentence says what was kept.
void copyAndClose(ByteSource& source, ByteSink& sink, const ProgressCallback& progress, int64_t offset,
                  const CancelToken& cancel)
{
    struct Closer {
        ByteSource& source;
        ~Closer() { source.close(); }
    } closer{source};
    writeWhole(sink, [&] { TransferPump::copy(source, sink, progress, offset, cancel); });
}

} // namespace

void SftpClient::download(const std::string& remotePath, const std::string& localPath, const ProgressCallback& progress,
                          int64_t resumeOffset, const CancelToken& cancel)
{
    if (resumeOffset < 0)
        throw RemoteFileError("A copy cannot start before the first byte.");
    auto remote = openRead(remotePath, resumeOffset, cancel);
    std::unique_ptr<ByteSink> local;
    try {
        if (resumeOffset > 0)
            local = std::make_unique<FileByteSink>(localPath, resumeOffset);
        else
            local = std::make_unique<ReplacingFileSink>(localPath, remote->openedLength());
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
        remote = openWrite(remotePath, resumeOffset, local.length(), cancel);
    } catch (...) {
        local.close();
        throw;
    }
    copyAndClose(local, *remote, progress, resumeOffset, cancel);
}

std::shared_ptr<ParallelCopy> SftpClient::keptParallel() const
{
    std::lock_guard lock(m_sessionLock);
    return m_parallel;
}

void SftpClient::keepParallel(std::shared_ptr<ParallelCopy> copy)
{
    std::lock_guard lock(m_sessionLock);
    m_parallel = std::move(copy);
}

void SftpClient::close() noexcept
{
    // The kept extra connections end with the session (they close in the background).
    std::shared_ptr<ParallelCopy> parallel;
    {
        std::lock_guard lock(m_sessionLock);
        parallel = std::move(m_parallel);
    }
    parallel.reset();
    try {
        m_connection->perform([&] {
            if (m_closed)
                return;
            m_pipeline.reset();
            // A temporary file a cancel left on a server that was silent then is removed now if the
            // server answers; the removal opens a fresh channel in place of one given up. A server
            // still silent gets only a moment, here and below.
            bool silent = false;
            if (!m_strays.empty()) {
                try {
                    silent = !removeStrays(Clock::now() + CleanupGrace);
                } catch (const std::exception&) {
                    silent = true;
                }
            }
            m_closed = true;
            // A server that left requests unanswered gets a moment, not the usual wait.
            const bool orderly = !silent && !m_channel->stuck && m_retired.empty();
            const Deadline limit = Clock::now() + (orderly ? 5s : CleanupGrace);
            if (m_channel->sftp)
                m_retired.push_back(std::exchange(m_channel->sftp, nullptr));
            for (LIBSSH2_SFTP* sftp : m_retired) {
                if (orderly)
                    m_connection->endChannel(libssh2_sftp_get_channel(sftp));
                try {
                    while (m_connection->session() && libssh2_sftp_shutdown(sftp) == LIBSSH2_ERROR_EAGAIN)
                        m_connection->waitSocket(limit);
                } catch (const std::exception&) {
                }
            }
            m_retired.clear();
        });
    } catch (const std::exception&) {
        // The connection is gone; its session freed everything with it.
        m_closed = true;
    }
}

bool SftpClient::removeStrays(Deadline limit)
{
    struct Sweeping {
        bool& flag;
        bool was = std::exchange(flag, true);
        ~Sweeping() { flag = was; }
    } sweeping{m_sweeping};
    LIBSSH2_SFTP* sftp = channel(limit);
    // One at a time, so a server that goes quiet part way keeps the rest listed.
    for (size_t i = 0; i < m_strays.size();) {
        const std::string& path = m_strays[i];
        long long rc = 0;
        try {
            rc = retryStatus(*m_connection, *m_channel, limit, [&] {
                return libssh2_sftp_unlink_ex(sftp, path.data(), unsigned(path.size()));
            });
        } catch (...) {
            // The removal stays asked on this channel: no later request may wait behind it or
            // take its answer.
            m_channel->stuck = true;
            throw;
        }
        // A removal the server refuses stays refused; asking again would only cost every step.
        const bool answered =
            rc == 0 || (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE);
        if (!answered && rc == LIBSSH2_ERROR_SFTP_PROTOCOL)
            m_refusedStrays.push_back(path);
        if (answered || rc == LIBSSH2_ERROR_SFTP_PROTOCOL)
            m_strays.erase(m_strays.begin() + ptrdiff_t(i));
        else
            ++i;
    }
    return m_strays.empty();
}

bool SftpClient::removedNow(const std::string& path, Clock::duration grace)
{
    // Replacing a given-up channel waits for its server to let it go, longer than a cancel may
    // take on a stopped server; the next step removes the file then.
    if (m_channel->stuck && m_channel->sftp)
        return false;
    try {
        removeStrays(Clock::now() + grace);
    } catch (const std::exception&) {
    }
    return std::ranges::find(m_strays, path) == m_strays.end()
        && std::ranges::find(m_refusedStrays, path) == m_refusedStrays.end();
}

// --- SftpReplacement ---

SftpReplacement::SftpReplacement(std::shared_ptr<SftpClient> client, std::string target, std::string temporary,
                                 std::optional<int64_t> length, std::optional<RemoteFileEntry> old,
                                 std::shared_ptr<SftpWriteTarget> file, CancelToken cancel)
    : m_client(std::move(client)), m_target(std::move(target)), m_temporary(std::move(temporary)),
      m_length(length), m_old(std::move(old)), m_file(std::move(file)), m_cancel(std::move(cancel))
{
}

SftpReplacement::~SftpReplacement()
{
    abandon();
}

void SftpReplacement::write(ByteView bytes, const CancelToken& cancel)
{
    try {
        m_file->write(bytes, cancel);
    } catch (const std::exception& error) {
        m_writeFailure = error.what();
        throw;
    }
}

void SftpReplacement::close()
{
    if (m_finished)
        return;
    // A file whose write failed is never put in place, however it is closed.
    if (m_writeFailure)
        throw RemoteFileError(*m_writeFailure);
    m_file->close();
    if (m_temporary == m_target) {
        m_finished = true;
        return;
    }
    SshConnection& connection = *m_client->connection();
    try {
        placeOnQueue(connection);
    } catch (const CancelledError&) {
        // A server silent here gets no longer to remove the temporary than one silent mid-file.
        m_placingCancelled = true;
        throw;
    }
    m_finished = true;
}

void SftpReplacement::placeOnQueue(SshConnection& connection)
{
    connection.perform([&] {
        // Every write of this file was acknowledged by now, so their count is what the server
        // holds; a file others wrote (a parallel copy's ranges) is measured instead.
        if (m_length && m_file->acknowledged() != *m_length) {
            const int64_t size = m_client->statSync(m_temporary, false, m_cancel).size;
            if (size != *m_length)
                throw RemoteFileError("The copy of '" + m_target + "' came out " + std::to_string(size)
                                      + " bytes long on the server instead of " + std::to_string(*m_length) + ".");
        }
        if (m_old) {
            // The new file takes the old one's mode, and its owner where the server lets it.
            LIBSSH2_SFTP* sftp = m_client->channel();
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
            attrs.permissions = static_cast<unsigned long>(m_old->permissions & 07777);
            if (!m_old->owner.empty()) {
                attrs.flags |= LIBSSH2_SFTP_ATTR_UIDGID;
                attrs.uid = std::stoul(m_old->owner);
                attrs.gid = std::stoul(m_old->group);
            }
            const auto setstat = [&] {
                return retryUnlessCancelled(connection, *m_client->m_channel, m_cancel, [&] {
                    return libssh2_sftp_stat_ex(sftp, m_temporary.data(), unsigned(m_temporary.size()),
                                                LIBSSH2_SFTP_SETSTAT, &attrs);
                });
            };
            if (setstat() != 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_UIDGID)) {
                attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
                setstat();
            }
        }
        m_client->replaceOnQueue(m_temporary, m_target, m_cancel, &m_placing);
    });
}

void SftpReplacement::abandon() noexcept
{
    if (m_finished)
        return;
    m_finished = true;
    m_file->abandon();
    if (m_temporary == m_target)
        return;
    // With the old file asked to go, the whole new one is all there may be: it stays, named.
    if (m_placing.oldRemoved) {
        m_leftBehind = true;
        return;
    }
    // The server may be gone or silent: the temporary file is removed if it answers soon. A
    // channel the file's end could not finish on says it did not.
    try {
        SshConnection& connection = *m_client->connection();
        connection.perform([&] {
            // What is not removed now waits on the client for the server to answer again. A
            // server that answered the file's end gets a little longer here: the removal may need
            // a fresh channel, and a busy server starts one slowly. One that went silent on the
            // file's channel may still answer on the client's own.
            m_client->removeLater(m_temporary);
            m_leftBehind = !m_client->removedNow(
                m_temporary, m_file->leftUnfinished() || m_placingCancelled ? Clock::duration(SilentRemovalGrace)
                                                                            : Clock::duration(RemovalGrace));
        });
    } catch (const std::exception&) {
        m_leftBehind = true;
    }
}

std::optional<std::string> SftpReplacement::outcome() const
{
    if (m_temporary == m_target)
        return CopyFailure::cutInPlace(m_target);
    if (m_placing.oldRemoved)
        return CopyFailure::wholeLeftBehind(m_target, m_temporary);
    if (m_leftBehind && m_placing.renameAsked)
        return CopyFailure::mayStillBePlaced(m_temporary);
    if (m_leftBehind)
        return CopyFailure::leftBehind(m_old.has_value(), m_temporary);
    return m_old ? CopyFailure::oldKept : CopyFailure::nothingLeft;
}

// --- SftpFile ---

SftpFile::SftpFile(std::shared_ptr<SshConnection> connection, std::shared_ptr<SftpChannel> channel,
                   LIBSSH2_SFTP_HANDLE* file, std::string path, int64_t limit, CancelToken cancel, int64_t expected)
    : m_connection(std::move(connection)), m_channel(std::move(channel)), m_file(file), m_path(std::move(path)),
      m_cancel(std::move(cancel)), m_range(limit >= 0), m_unread(limit), m_expected(expected), m_listedSome(expected > 0)
{
}

bool SftpFile::usable() const
{
    return m_file && m_channel->sftp && m_connection->session();
}

std::string SftpFile::failureText(bool reading) const
{
    Ssh2Session* session = m_connection->session();
    if (!session || !m_channel->sftp)
        return CopyFailure::connectionLost;
    const int code = libssh2_session_last_errno(session);
    const unsigned long status = code == LIBSSH2_ERROR_SFTP_PROTOCOL ? libssh2_sftp_last_error(m_channel->sftp) : 0;
    // A read the server refuses is never about writing, nor about its disk.
    if (reading && code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        switch (status) {
        case LIBSSH2_FX_OK: {
            // No status from the server: the library found its answer malformed, most often one
            // shorter than asked where more was to come (the next is then at an offset it does not
            // expect).
            const std::string stopped = std::string(", so the ") + (m_range ? "copy" : "read") + " was stopped.";
            if (m_connection->lastError().find("Unexpected Offset") != std::string::npos)
                return "The server sent no data, or less than asked, for a read of '" + m_path
                     + "' before its end (the file may have got shorter while it was read)" + stopped;
            return "The server's answer to a read of '" + m_path + "' does not fit what was asked" + stopped;
        }
        case LIBSSH2_FX_FAILURE:
            return "The server could not read '" + m_path + "'.";
        case LIBSSH2_FX_PERMISSION_DENIED:
            return "The server refused permission to read '" + m_path + "'.";
        default:
            break;
        }
    }
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && status == LIBSSH2_FX_FAILURE) {
        // The plain protocol has no "disk full" answer; the folder's free room tells.
        const std::string folder = folderOf(m_path);
        LIBSSH2_SFTP_STATVFS room{};
        const Deadline limit = Clock::now() + CleanupGrace;
        try {
            const auto rc = retryStatus(*m_connection, *m_channel, limit, [&] {
                return libssh2_sftp_statvfs(m_channel->sftp, folder.data(), folder.size(), &room);
            });
            if (rc == 0 && room.f_bavail * std::max<uint64_t>(room.f_frsize, 1) < NearlyFull)
                return CopyFailure::serverFull;
        } catch (const std::exception&) {
        }
    }
    return CopyFailure::fromLibrary(code, status, m_connection->lastError());
}

std::optional<Bytes> SftpFile::readChunk(size_t upTo)
{
    upTo = std::max<size_t>(upTo, 1);
    if (m_readStart == m_readEnd && !m_atEnd) {
        try {
            fill(upTo);
        } catch (...) {
            m_cancelled = true;     // whatever ended the read, its end waits only a moment
            throw;
        }
    }
    if (m_readStart == m_readEnd)
        return std::nullopt;
    const size_t count = std::min(upTo, m_readEnd - m_readStart);
    Bytes chunk(m_read.begin() + static_cast<ptrdiff_t>(m_readStart),
                m_read.begin() + static_cast<ptrdiff_t>(m_readStart + count));
    m_readStart += count;
    return chunk;
}

void SftpFile::fill(size_t upTo)
{
    {
        m_connection->perform([&] {
            if (!usable())
                throw RemoteFileError(m_channel->sftp ? "'" + m_path + "' is closed." : CopyFailure::connectionLost);
            // Fills at least what was asked for. The room offered is what the library measures
            // its read-ahead by, so it never falls below ReadAhead while filling.
            if (m_read.size() < upTo + ReadAhead)
                m_read.resize(upTo + ReadAhead);
            m_readStart = m_readEnd = 0;
            Deadline stall = operationDeadline(*m_connection);
            std::optional<Deadline> finishBy;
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
                } else if (m_expected >= 0) {
                    // The same for the size a listing showed, with a small read past it that
                    // finds the real end (the file may have grown since).
                    room = std::min<size_t>(room, size_t(m_expected / 4 + ProbeRead));
                }
                const auto rc = libssh2_sftp_read(m_file, reinterpret_cast<char*>(m_read.data() + m_readEnd), room);
                if (rc > 0) {
                    m_readEnd += size_t(rc);
                    if (m_unread >= 0)
                        m_unread -= int64_t(rc);
                    if (m_expected >= 0)
                        m_expected = std::max<int64_t>(m_expected - int64_t(rc), 0);
                    stall = operationDeadline(*m_connection);
                } else if (rc == 0) {
                    // At the listed end (nothing more expected) nothing was cut below it.
                    if (m_unread < 0 && m_expected != 0)
                        requireEndHolds();
                    m_atEnd = true;
                    break;
                } else if (rc == LIBSSH2_ERROR_EAGAIN) {
                    if (stopsAfterPacket(*m_connection, m_cancel, finishBy, *m_channel))
                        m_cancel.throwIfCancelled();
                    if (Clock::now() >= stall)
                        throw RemoteFileError(CopyFailure::serverSilent);
                    waitBeforePacketEnd(*m_connection, stall, m_cancel, finishBy);
                } else {
                    m_readEnd = 0;
                    throw RemoteFileError(failureText(true));
                }
            }
        });
    }
}

// The library's reads run ahead: those answered before the file was cut hold its old bytes and
// the next find its new end, so a file cut while read ends where it was never long. Only its
// size then tells; a copy of it would be a file that never was, taking the old one's place.
void SftpFile::requireEndHolds()
{
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const auto rc = retryStatus(*m_connection, *m_channel, operationDeadline(*m_connection),
                                [&] { return libssh2_sftp_fstat_ex(m_file, &attributes, 0); });
    const auto read = libssh2_sftp_tell64(m_file);
    // A file of the kernel's (/proc) says it is empty however much it gives: only one that was
    // longer is taken as cut.
    const auto size = attributes.filesize;
    if (rc == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) && size < read && (size > 0 || m_listedSome))
        throw RemoteFileError("'" + m_path + "' became shorter while it was copied.");
}

void SftpFile::sendPending(size_t keep, bool queuedOnly, const CancelToken& cancel,
                           std::optional<Clock::duration> grace)
{
    // A grace is a time without any answer: a server that is still acknowledging gets longer.
    const auto nextStall = [&] { return grace ? Clock::now() + *grace : operationDeadline(*m_connection); };
    Deadline stall = nextStall();
    std::optional<Deadline> finishBy;
    while (queuedOnly ? m_queued > 0 : pendingSize() > keep) {
        // Never less than the library already holds: it skips that much of what it is given.
        const size_t given = queuedOnly ? m_queued : std::max(m_queued, std::min(pendingSize(), WriteWindow));
        const auto rc = libssh2_sftp_write(m_file, reinterpret_cast<const char*>(m_pending.data() + m_pendingStart),
                                           given);
        if (rc > 0) {
            m_pendingStart += size_t(rc);
            m_acknowledged += rc;
            m_queued = given - size_t(rc);
            stall = nextStall();
            continue;
        }
        m_queued = given;
        // The library answers 0, not "would block", while the channel's window is full and no
        // request has been acknowledged yet (Dropbear's window is 24 KiB): a wait as well.
        if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
            throw RemoteFileError(failureText());
        if (stopsAfterPacket(*m_connection, cancel, finishBy, *m_channel)) {
            m_cancelled = true;
            cancel.throwIfCancelled();
        }
        if (Clock::now() >= stall)
            throw SshTimeout();
        waitBeforePacketEnd(*m_connection, stall, cancel, finishBy);
    }
    if (m_pendingStart == m_pending.size()) {
        m_pending.clear();
        m_pendingStart = 0;
    }
}

void SftpFile::writeAll(ByteView bytes, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    m_cancel = cancel;      // so the end of the file, too, waits only a moment once it is cancelled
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
        if (!usable())
            throw RemoteFileError(m_channel->sftp ? "'" + m_path + "' is closed." : CopyFailure::connectionLost);
        try {
            sendPending(std::min(pendingSize() / 2, WriteWindow / 2), false, cancel);
            m_writeFailed = false;
        } catch (const RemoteFileError&) {
            m_writeFailed = true;
            m_refused = true;
            throw;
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
            if (!usable()) {
                m_file = nullptr;
                m_closeFailure = CopyFailure::connectionLost;
                return false;
            }
            // After a cancel or a failure the server may never answer: the end waits only a
            // moment, and a channel left with unanswered requests is replaced before its next use.
            const bool hurried = m_cancelled || m_writeFailed || m_cancel.isCancelled();
            bool finished = true;
            try {
                sendPending(0, m_writeFailed, m_cancel,
                            hurried ? std::optional<Clock::duration>(CleanupGrace) : std::nullopt);
            } catch (const SshTimeout&) {
                finished = false;
                // A server that refused a write is busy answering, not silent, however slowly.
                m_channel->silent = !m_refused;
                m_closeFailure = CopyFailure::serverSilent;
            } catch (const RemoteFileError& error) {
                finished = false;
                m_closeFailure = error.what();
            } catch (const CancelledError&) {
                finished = false;
                m_cancelled = true;
            } catch (const std::exception&) {
                finished = false;
            }
            m_pending.clear();
            m_pendingStart = 0;
            LIBSSH2_SFTP_HANDLE* file = m_file;
            m_file = nullptr;
            if (!finished) {
                m_channel->stuck = true;
                return false;   // a close request now would land inside the unfinished write
            }
            try {
                // A cancel that comes while the close waits shortens the wait too.
                Deadline deadline = hurried ? Clock::now() + CleanupGrace : operationDeadline(*m_connection);
                for (;;) {
                    const auto rc = libssh2_sftp_close_handle(file);
                    if (rc == 0)
                        return true;
                    if (rc != LIBSSH2_ERROR_EAGAIN) {
                        // A dropped connection is said so; the server's own refusal keeps its sentence.
                        const std::string cause = failureText();
                        if (cause == CopyFailure::connectionLost || cause == CopyFailure::serverSilent)
                            m_closeFailure = cause;
                        return false;
                    }
                    if (m_cancel.isCancelled())
                        deadline = std::min(deadline, Clock::now() + CleanupGrace);
                    if (Clock::now() >= deadline)
                        throw SshTimeout();
                    // Once cancelled, the wait no longer ends at the cancel but at the shortened deadline.
                    m_connection->waitSocket(deadline, m_cancel.isCancelled() ? CancelToken() : m_cancel);
                }
            } catch (const SshTimeout&) {
                m_channel->stuck = true;
                m_channel->silent = true;
                m_closeFailure = CopyFailure::serverSilent;
                throw;
            }
        });
    } catch (const std::exception&) {
        // The close never reached its end (connection gone, time-out, cancelled).
        return false;
    }
}

void SftpWriteFile::close()
{
    if (closeHandle())
        return;
    if (cancelled())
        throw CancelledError("The copy was cancelled.");
    throw RemoteFileError(
        closeFailure().value_or("Finishing the remote file failed: the server reported an error when it was closed."));
}

} // namespace ostrel::sessions
