#include "OstrelSessions/Sftp/ScpTransport.h"

#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"

#include <libssh2.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

// The copy runs the server's own `scp -f` (send a file) or `scp -t` (take one) as an exec
// command of ours, quoted for the login shell that reads it, and speaks the SCP protocol on the
// channel: every message is answered by one byte, 0 for yes, or 1 (a warning) or 2 (an error)
// and a line saying why; a file is announced by "C<mode> <size> <name>" and ends with a 0.
// The library's own SCP calls are not used: they quote the path for POSIX shells only.

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;

constexpr int64_t chunkSize = 131072;
// A control line is a letter, a mode, a size and one file name: far below this.
constexpr size_t MaxControlLine = 8192;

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

// Each wait for the server below also ends at a cancel: a server that has stopped answering
// would otherwise hold the copy for the whole operation time limit.
void waitFor(SshConnection& connection, Deadline deadline, const CancelToken& cancel)
{
    connection.waitSocket(deadline, cancel);
    cancel.throwIfCancelled();
}

// One channel running one scp command; freed, within two seconds, however the copy ends.
class ScpChannel {
public:
    ScpChannel(SshConnection& connection, const platform::ShellLine& command, const std::string& failure,
               const CancelToken& cancel)
        : m_connection(connection), m_cancel(cancel)
    {
        const std::string text = command.str();
        m_connection.perform([&] {
            requireSession(m_connection);
            m_channel = m_connection.openSessionChannel(std::nullopt, cancel);
            // Its errors come as the protocol's own answers; what it writes besides is dropped.
            ignoreExtendedData(m_channel);
            try {
                const Deadline deadline = operationDeadline(m_connection);
                int rc;
                while ((rc = libssh2_channel_process_startup(m_channel, "exec", 4, text.data(),
                                                             unsigned(text.size()))) == LIBSSH2_ERROR_EAGAIN)
                    waitFor(m_connection, deadline, cancel);
                if (rc != 0)
                    throw RemoteFileError(failure + Ssh2Errors::sentence(rc, "the server refused to run scp."));
            } catch (...) {
                m_connection.freeChannel(std::exchange(m_channel, nullptr));
                throw;
            }
        });
    }
    ~ScpChannel()
    {
        if (!m_channel)
            return;
        try {
            m_connection.perform([&] { m_connection.freeChannel(m_channel); });
        } catch (const std::exception&) {
        }
    }
    ScpChannel(const ScpChannel&) = delete;
    ScpChannel& operator=(const ScpChannel&) = delete;

    Ssh2Channel* get() const { return m_channel; }

    // Some bytes of the server's output into `into`, at least one; at its end, `ended` words.
    size_t read(uint8_t* into, size_t want, const std::string& ended)
    {
        return m_connection.perform([&] {
            requireSession(m_connection);
            const Deadline deadline = operationDeadline(m_connection);
            for (;;) {
                const ssize_t rc = libssh2_channel_read_ex(m_channel, 0, reinterpret_cast<char*>(into), want);
                if (rc > 0)
                    return size_t(rc);
                if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
                    throw RemoteFileError(ended + m_connection.lastError());
                // A closed channel reads as would-block until its end is noticed.
                if (libssh2_channel_eof(m_channel))
                    throw RemoteFileError(ended + "the server closed the transfer.");
                // 0 before the end: the library handled a packet that carried no data (a window
                // adjustment), so there may be more to read at once.
                if (rc == 0) {
                    if (Clock::now() >= deadline)
                        throw SshTimeout();
                    continue;
                }
                waitFor(m_connection, deadline, m_cancel);
            }
        });
    }

    void write(ByteView bytes, const std::string& failed)
    {
        m_connection.perform([&] {
            requireSession(m_connection);
            size_t written = 0;
            Deadline deadline = operationDeadline(m_connection);
            while (written < bytes.size()) {
                // A server behind with reading the connection takes the rest once it catches up.
                if (m_connection.sendsHeldBack()) {
                    waitFor(m_connection, deadline, m_cancel);
                    continue;
                }
                const ssize_t rc = libssh2_channel_write_ex(
                    m_channel, 0, reinterpret_cast<const char*>(bytes.data() + written), bytes.size() - written);
                // 0: the server's window is full (Dropbear's is 24 KiB); wait for it to reopen.
                if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) {
                    waitFor(m_connection, deadline, m_cancel);
                    continue;
                }
                if (rc < 0)
                    throw RemoteFileError(failed + m_connection.lastError());
                written += size_t(rc);
                deadline = operationDeadline(m_connection);
            }
        });
    }

    void write(std::string_view text, const std::string& failed)
    {
        write(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), failed);
    }

    // One line of the protocol, without its line end.
    std::string readLine(const std::string& failed)
    {
        std::string line;
        for (;;) {
            uint8_t byte = 0;
            read(&byte, 1, failed);
            if (byte == '\n')
                return line;
            if (line.size() >= MaxControlLine)
                throw RemoteFileError(failed + "the server's scp sent a line that is too long.");
            line += char(byte);
        }
    }

    // The server's answer to what was sent: nothing for yes, else its reason.
    std::optional<std::string> answer(const std::string& failed)
    {
        uint8_t byte = 0;
        read(&byte, 1, failed);
        if (byte == 0)
            return std::nullopt;
        std::string reason = byte == 1 || byte == 2 ? std::string() : std::string(1, char(byte));
        reason += readLine(failed);
        return reason.empty() ? std::string("the server's scp refused the copy.") : reason;
    }

    void expectYes(const std::string& failed)
    {
        if (const auto refusal = answer(failed))
            throw RemoteFileError(failed + *refusal);
    }

    // Our end of input, then the server's end: how its scp ended. Nothing when it ended well.
    std::optional<int> finish()
    {
        return m_connection.perform([&]() -> std::optional<int> {
            requireSession(m_connection);
            const Deadline deadline = operationDeadline(m_connection);
            while (libssh2_channel_send_eof(m_channel) == LIBSSH2_ERROR_EAGAIN)
                waitFor(m_connection, deadline, m_cancel);
            while (libssh2_channel_wait_eof(m_channel) == LIBSSH2_ERROR_EAGAIN)
                waitFor(m_connection, deadline, m_cancel);
            while (libssh2_channel_wait_closed(m_channel) == LIBSSH2_ERROR_EAGAIN)
                waitFor(m_connection, deadline, m_cancel);
            const int status = libssh2_channel_get_exit_status(m_channel);
            return status == 0 ? std::nullopt : std::optional(status);
        });
    }

    void end() noexcept
    {
        try {
            m_connection.perform([&] { m_connection.endChannel(m_channel); });
        } catch (const std::exception&) {
        }
    }

private:
    SshConnection& m_connection;
    const CancelToken& m_cancel;
    Ssh2Channel* m_channel = nullptr;
};

// The size of "C<4 octal digits> <size> <name>"; nothing when the line is not one.
std::optional<int64_t> announcedSize(std::string_view line)
{
    if (line.size() < 8 || line[0] != 'C' || line[5] != ' ')
        return std::nullopt;
    for (const char digit : line.substr(1, 4))
        if (digit < '0' || digit > '7')
            return std::nullopt;
    const std::string_view rest = line.substr(6);
    const size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos)
        return std::nullopt;
    int64_t size = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + space, size);
    if (error != std::errc() || end != rest.data() + space || size < 0)
        return std::nullopt;
    return size;
}

} // namespace

std::shared_ptr<ScpFallback> SshConnection::openScpFallback()
{
    std::weak_ptr<SshConnection> weak = shared_from_this();
    auto exec = [weak](const platform::ShellLine& command, double timeout, const CancelToken& cancel) {
        auto connection = weak.lock();
        if (!connection)
            throw SshError("The SSH connection is not open.");
        return connection->run(command, timeout, cancel);
    };
    auto rules = [weak](const CancelToken& cancel) {
        auto connection = weak.lock();
        if (!connection)
            throw SshError("The SSH connection is not open.");
        return connection->loginShellRules(cancel);
    };
    return std::make_shared<ScpFallback>(exec, rules, std::make_shared<ScpTransport>(shared_from_this()),
                                         m_options.host);
}

void ScpTransport::download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress,
                            const CancelToken& cancel)
{
    SshConnection& c = *m_connection;
    const std::string failed = "Cannot download '" + remotePath + "': ";
    const auto command = ScpFallback::command(c.loginShellRules(cancel), "scp -f -- {}", {remotePath}, remotePath);
    ScpChannel channel(c, command, failed, cancel);
    const uint8_t yes = 0;
    channel.write(ByteView(&yes, 1), failed);
    std::string line = channel.readLine(failed);
    if (!line.empty() && (line[0] == 1 || line[0] == 2))
        throw RemoteFileError(failed + (line.size() > 1 ? line.substr(1) : "the server's scp refused the copy."));
    const auto size = announcedSize(line);
    if (!size)
        throw RemoteFileError(failed + "the server's scp did not announce a file.");
    channel.write(ByteView(&yes, 1), failed);
    const std::string stopped = "Downloading '" + remotePath + "' stopped early: ";
    int64_t done = 0;
    Bytes buffer;
    while (done < *size) {
        cancel.throwIfCancelled();
        buffer.resize(size_t(std::min(*size - done, chunkSize)));
        const size_t got = channel.read(buffer.data(), buffer.size(), stopped);
        sink.write(ByteView(buffer.data(), got), cancel);
        done += int64_t(got);
        if (progress)
            progress(done);
    }
    // The file's own end: a 0 once the server has read it whole, answered with ours.
    channel.expectYes(stopped);
    channel.write(ByteView(&yes, 1), stopped);
    channel.end();
}

void ScpTransport::upload(ByteSource& source, int64_t length, const std::string& remotePath,
                          const ProgressCallback& progress, const CancelToken& cancel)
{
    SshConnection& c = *m_connection;
    const std::string cannot = "Cannot upload to '" + remotePath + "': ";
    const std::string failed = "Uploading to '" + remotePath + "' failed: ";
    const auto command = ScpFallback::command(c.loginShellRules(cancel), "scp -t -- {}", {remotePath}, remotePath);
    ScpChannel channel(c, command, cannot, cancel);
    channel.expectYes(cannot);
    // The server's scp writes the path it was given; the name here only has to be one (no "/").
    const std::string name = remotePath.substr(remotePath.find_last_of('/') + 1);
    channel.write(fmt::format("C0644 {} {}\n", length, name.empty() ? "file" : name), cannot);
    channel.expectYes(cannot);
    int64_t sent = 0;
    while (sent < length) {
        cancel.throwIfCancelled();
        auto chunk = source.read(size_t(std::min(length - sent, chunkSize)));
        if (!chunk || chunk->empty())
            throw RemoteFileError(fmt::format("Uploading to '{}' stopped early: the source ended after {} of {} bytes.",
                                              remotePath, sent, length));
        channel.write(ByteView(chunk->data(), chunk->size()), failed);
        sent += int64_t(chunk->size());
        if (progress)
            progress(sent);
    }
    // The end of the file's data; the server answers once the file is written.
    const uint8_t end = 0;
    channel.write(ByteView(&end, 1), failed);
    if (const auto refusal = channel.answer(failed))
        throw RemoteFileError(failed + *refusal);
    if (const auto status = channel.finish())
        throw RemoteFileError(fmt::format("{}the server's copy ended with status {}.", failed, *status));
}

} // namespace ostrel::sessions
