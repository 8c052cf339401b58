#include "OstrelSessions/Sftp/ScpTransport.h"

#include "OstrelSessions/Ssh/SshConnection.h"

#include <libssh2.h>

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;

constexpr int64_t chunkSize = 131072;

Deadline operationDeadline(const SshConnection& connection)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(connection.options().operationTimeout));
}

void requireSession(const SshConnection& connection)
{
    if (!connection.session())
        throw SshError("The SSH connection is not open.");
}

// Frees the channel, waiting at most a second for the server's part: the same wait the SFTP
// road gives a silent server's last answers, so a cancel on a stopped server ends in time.
// Every failure is dropped.
void release(SshConnection& connection, Ssh2Channel* channel) noexcept
{
    try {
        connection.perform([&] {
            const Deadline limit = Clock::now() + 1s;
            while (connection.session() && libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN)
                connection.waitSocket(limit);
        });
    } catch (const std::exception&) {
    }
}

// Each wait for the server below also ends at a cancel: a server that has stopped answering
// would otherwise hold the copy for the whole operation time limit.
void waitFor(SshConnection& connection, Deadline deadline, const CancelToken& cancel)
{
    connection.waitSocket(deadline, cancel);
    cancel.throwIfCancelled();
}

using ChannelOpen = std::function<Ssh2Channel*(Ssh2Session* session)>;

// An open the library has begun must be seen to its end before the next one starts: it keeps
// the request (the path, for SCP) and would carry it into the next call. So a cancel or the
// time limit hands the rest to the connection's queue, where every later call waits its turn,
// and the channel it gives is freed unused.
void settleLater(SshConnection& connection, ChannelOpen open)
{
    connection.queue().async([weak = connection.weak_from_this(), open = std::move(open)] {
        const auto c = weak.lock();
        if (!c || !c->session())
            return;
        Ssh2Channel* channel = nullptr;
        try {
            c->perform([&] {
                const Deadline deadline = operationDeadline(*c);
                while (!(channel = open(c->session())) && libssh2_session_last_errno(c->session()) == LIBSSH2_ERROR_EAGAIN)
                    c->waitSocket(deadline);
            });
        } catch (const std::exception&) {
        }
        if (channel)
            release(*c, channel);
    });
}

Ssh2Channel* openChannel(SshConnection& connection, const ChannelOpen& open, const std::string& failure,
                         const CancelToken& cancel)
{
    return connection.perform([&] {
        requireSession(connection);
        const Deadline deadline = operationDeadline(connection);
        cancel.throwIfCancelled();
        for (;;) {
            if (Ssh2Channel* channel = open(connection.session()))
                return channel;
            if (libssh2_session_last_errno(connection.session()) != LIBSSH2_ERROR_EAGAIN)
                throw RemoteFileError(failure + connection.lastError());
            try {
                connection.waitSocket(deadline, cancel);
            } catch (const SshTimeout&) {
                settleLater(connection, open);
                throw;
            }
            if (cancel.isCancelled()) {
                settleLater(connection, open);
                cancel.throwIfCancelled();
            }
        }
    });
}

} // namespace

std::shared_ptr<ScpFallback> SshConnection::openScpFallback()
{
    std::weak_ptr<SshConnection> weak = shared_from_this();
    auto exec = [weak](const std::string& command, double timeout, const CancelToken& cancel) {
        auto connection = weak.lock();
        if (!connection)
            throw SshError("The SSH connection is not open.");
        return connection->run(command, timeout, cancel);
    };
    return std::make_shared<ScpFallback>(exec, std::make_shared<ScpTransport>(shared_from_this()), m_options.host);
}

void ScpTransport::download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress,
                            const CancelToken& cancel)
{
    SshConnection& c = *m_connection;
    // Held by the open itself, which may outlive this call (settleLater).
    const auto info = std::make_shared<libssh2_struct_stat>();
    Ssh2Channel* channel = openChannel(
        c, [remotePath, info](Ssh2Session* session) { return libssh2_scp_recv2(session, remotePath.c_str(), info.get()); },
        "Cannot download '" + remotePath + "': ", cancel);
    const int64_t size = int64_t(info->st_size);
    try {
        const std::string stopped = "Downloading '" + remotePath + "' stopped early: ";
        int64_t done = 0;
        Bytes buffer;
        while (done < size) {
            cancel.throwIfCancelled();
            const size_t want = size_t(std::min(size - done, chunkSize));
            buffer.resize(want);
            const size_t got = c.perform([&] {
                requireSession(c);
                const Deadline deadline = operationDeadline(c);
                for (;;) {
                    const ssize_t rc =
                        libssh2_channel_read_ex(channel, 0, reinterpret_cast<char*>(buffer.data()), want);
                    if (rc > 0)
                        return size_t(rc);
                    if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
                        throw RemoteFileError(stopped + c.lastError());
                    // A closed channel reads as would-block until its end is noticed.
                    if (libssh2_channel_eof(channel))
                        throw RemoteFileError(stopped + "the server closed the transfer");
                    // 0 before the end: the library handled a packet that carried no data
                    // (a window adjustment), so there may be more to read at once.
                    if (rc == 0) {
                        if (platform::Clock::now() >= deadline)
                            throw SshTimeout();
                        continue;
                    }
                    waitFor(c, deadline, cancel);
                }
            });
            sink.write(ByteView(buffer.data(), got), cancel);
            done += int64_t(got);
            if (progress)
                progress(done);
        }
    } catch (...) {
        release(c, channel);
        throw;
    }
    try {
        c.perform([&] { c.endChannel(channel); });
    } catch (const std::exception&) {
    }
    release(c, channel);
}

void ScpTransport::upload(ByteSource& source, int64_t length, const std::string& remotePath,
                          const ProgressCallback& progress, const CancelToken& cancel)
{
    SshConnection& c = *m_connection;
    Ssh2Channel* channel = openChannel(
        c, [remotePath, length](Ssh2Session* session) { return libssh2_scp_send64(session, remotePath.c_str(), 0644, length, 0, 0); },
        "Cannot upload to '" + remotePath + "': ", cancel);
    const std::string failed = "Uploading to '" + remotePath + "' failed: ";
    const auto writeAll = [&](ByteView bytes) {
        c.perform([&] {
            requireSession(c);
            size_t written = 0;
            Deadline deadline = operationDeadline(c);
            while (written < bytes.size()) {
                // A server behind with reading the connection takes the rest once it catches up.
                if (c.sendsHeldBack()) {
                    waitFor(c, deadline, cancel);
                    continue;
                }
                const ssize_t rc = libssh2_channel_write_ex(
                    channel, 0, reinterpret_cast<const char*>(bytes.data() + written), bytes.size() - written);
                // 0: the server's window is full (Dropbear's is 24 KiB); wait for it to reopen.
                if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) {
                    waitFor(c, deadline, cancel);
                    continue;
                }
                if (rc < 0)
                    throw RemoteFileError(failed + c.lastError());
                written += size_t(rc);
                deadline = operationDeadline(c);
            }
        });
    };
    try {
        int64_t sent = 0;
        while (sent < length) {
            cancel.throwIfCancelled();
            auto chunk = source.read(size_t(std::min(length - sent, chunkSize)));
            if (!chunk || chunk->empty())
                throw RemoteFileError(fmt::format("Uploading to '{}' stopped early: the source ended after {} of {} bytes.",
                                                  remotePath, sent, length));
            writeAll(*chunk);
            sent += int64_t(chunk->size());
            if (progress)
                progress(sent);
        }
        // The end of the file's data, as the protocol has it; the server answers with its own
        // acknowledgement (a zero byte, or 1 or 2 and a message) once the file is written.
        const uint8_t end = 0;
        writeAll(ByteView(&end, 1));
        const auto refusal = c.perform([&]() -> std::optional<std::string> {
            requireSession(c);
            const Deadline deadline = operationDeadline(c);
            std::string reply;
            for (;;) {
                char byte = 0;
                const ssize_t rc = libssh2_channel_read_ex(channel, 0, &byte, 1);
                if (rc == LIBSSH2_ERROR_EAGAIN && !libssh2_channel_eof(channel)) {
                    waitFor(c, deadline, cancel);
                    continue;
                }
                if (rc == 0 && !libssh2_channel_eof(channel)) {     // a packet without data
                    if (platform::Clock::now() >= deadline)
                        throw SshTimeout();
                    continue;
                }
                if (rc <= 0 || byte == '\n')
                    break;
                if (reply.empty() && byte == 0)
                    return std::nullopt;
                reply += byte;
            }
            if (!reply.empty() && (reply[0] == 1 || reply[0] == 2))
                reply.erase(0, 1);
            return reply.empty() ? std::string("the server did not confirm the file") : reply;
        });
        if (refusal)
            throw RemoteFileError(failed + *refusal);
    } catch (...) {
        release(c, channel);
        throw;
    }
    // Finish the channel, then look at how the server's copy ended.
    std::optional<std::string> finishFailure;
    try {
        c.perform([&] {
            requireSession(c);
            const Deadline deadline = operationDeadline(c);
            while (libssh2_channel_send_eof(channel) == LIBSSH2_ERROR_EAGAIN)
                waitFor(c, deadline, cancel);
            while (libssh2_channel_wait_eof(channel) == LIBSSH2_ERROR_EAGAIN)
                waitFor(c, deadline, cancel);
            while (libssh2_channel_wait_closed(channel) == LIBSSH2_ERROR_EAGAIN)
                waitFor(c, deadline, cancel);
            const int status = libssh2_channel_get_exit_status(channel);
            if (status != 0)
                finishFailure = fmt::format("{}the server's copy ended with status {}.", failed, status);
        });
    } catch (...) {
        release(c, channel);
        throw;
    }
    release(c, channel);
    if (finishFailure)
        throw RemoteFileError(*finishFailure);
}

} // namespace ostrel::sessions
