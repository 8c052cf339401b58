// Remote commands: each run() opens its own "session" channel with an "exec" request, served
// by an ExecOperation that the connection's pump drains. Whichever ending comes first (end of
// file, the time limit, a read failure, cancellation, the end of the connection) takes the
// pending result; later ones find none and do nothing.
//
// Each output stream is collected up to MaxStreamBytes; past that the channel is still read
// (so the command can finish and report its exit status) but the bytes are dropped and the
// result says it was truncated.

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"
#include "OstrelPlatform/Text.h"

#include <libssh2.h>

#include <array>
#include <future>
#include <utility>

namespace ostrel::sessions {

using platform::Clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t MaxStreamBytes = size_t(64) * 1024 * 1024;
constexpr size_t ReadChunk = 32768;

using PendingResult = std::shared_ptr<std::promise<ExecResult>>;

void fail(const PendingResult& pending, std::exception_ptr error)
{
    pending->set_exception(std::move(error));
}

class ExecOperation : public SshChannelConsumer, public std::enable_shared_from_this<ExecOperation> {
public:
    ExecOperation(std::weak_ptr<SshConnection> connection, Ssh2Channel* channel, PendingResult pending)
        : m_connection(std::move(connection)), m_channel(channel), m_pending(std::move(pending))
    {
    }

    void setTimer(platform::ScheduledTask timer) { m_timer = std::move(timer); }

    void drain() override
    {
        if (!m_channel || !m_pending)
            return;
        const bool readAll = read(0, m_out) && read(1, m_err);
        if (m_cut)
            return;     // the connection's loss ends the command, in its own words
        if (readAll) {
            dropOtherExtendedData(m_channel);
            if (libssh2_channel_eof(m_channel) == 1)
                finish(false);
            return;
        }
        const auto connection = m_connection.lock();
        finish(connection ? connection->lastError() : "the command's channel failed");
    }

    bool wantsRetry() const override { return false; }

    void connectionEnded(const std::optional<std::string>& error) override
    {
        auto pending = take();
        if (!pending)
            return;
        m_channel = nullptr;
        fail(pending, std::make_exception_ptr(SshError(error.value_or("The SSH connection was closed."))));
    }

    void finish(bool timedOut)
    {
        auto pending = take();
        if (!pending)
            return;
        ExecResult result;
        const auto connection = m_connection.lock();
        if (m_channel && connection) {
            if (!timedOut) {
                closeChannel(*connection);
                read(0, m_out);
                read(1, m_err);
                result.exitCode = exitCode();
            }
            release(*connection);
        }
        m_channel = nullptr;
        if (timedOut) {
            result.timedOut = true;
        } else {
            result.stdOut = platform::Text::repairUtf8(asChars(m_out));
            result.stdErr = platform::Text::repairUtf8(asChars(m_err));
            result.truncated = m_truncated;
        }
        pending->set_value(std::move(result));
    }

    void finish(const std::string& error) { end(std::make_exception_ptr(SshError(error))); }
    void cancel() { end(std::make_exception_ptr(CancelledError("The command was cancelled."))); }

private:
    PendingResult take()
    {
        m_timer.cancel();
        return std::exchange(m_pending, nullptr);
    }

    void end(std::exception_ptr error)
    {
        auto pending = take();
        if (!pending)
            return;
        // The caller hears first: freeing the channel waits up to 2 s for a stopped server's
        // close, which a cancel must not.
        fail(pending, std::move(error));
        if (const auto connection = m_connection.lock(); m_channel && connection)
            release(*connection);
        m_channel = nullptr;
    }

    bool read(int stream, Bytes& into)
    {
        if (!m_channel)
            return false;
        for (;;) {
            const ssize_t count = libssh2_channel_read_ex(m_channel, stream, m_buffer.data(), m_buffer.size());
            if (count == 0 || count == LIBSSH2_ERROR_EAGAIN)
                return true;
            if (count < 0)
                return false;
            // Looked at before the next read, which would say "would block" over it.
            if (const auto connection = m_connection.lock(); connection && connection->lostData()) {
                m_cut = true;
                return false;
            }
            const size_t room = MaxStreamBytes - std::min(MaxStreamBytes, into.size());
            const size_t kept = std::min(room, static_cast<size_t>(count));
            into.insert(into.end(), m_buffer.begin(), m_buffer.begin() + static_cast<ptrdiff_t>(kept));
            if (kept < static_cast<size_t>(count))
                m_truncated = true;
        }
    }

    // Closes our side and waits for the server's close, within one 5-second limit.
    void closeChannel(SshConnection& connection)
    {
        const Deadline limit = Clock::now() + 5s;
        try {
            while (libssh2_channel_close(m_channel) == LIBSSH2_ERROR_EAGAIN)
                connection.waitSocket(limit);
            while (libssh2_channel_wait_closed(m_channel) == LIBSSH2_ERROR_EAGAIN)
                connection.waitSocket(limit);
        } catch (const std::exception&) {
        }
    }

    std::optional<int64_t> exitCode()
    {
        char* signal = nullptr;
        size_t signalLength = 0;
        libssh2_channel_get_exit_signal(m_channel, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
        if (signal) {
            if (const auto connection = m_connection.lock(); connection && connection->session())
                libssh2_free(connection->session(), signal);
            return std::nullopt;
        }
        return libssh2_channel_get_exit_status(m_channel);
    }

    void release(SshConnection& connection)
    {
        connection.unregisterConsumer(this);
        connection.freeChannel(m_channel);
    }

    std::weak_ptr<SshConnection> m_connection;
    Ssh2Channel* m_channel;
    PendingResult m_pending;
    platform::ScheduledTask m_timer;
    Bytes m_out;
    Bytes m_err;
    bool m_truncated = false;
    bool m_cut = false;     // the library cut this or another channel's data short
    std::array<char, ReadChunk> m_buffer{};
};

// Hands the running operation to a cancellation that may come from any thread.
struct ExecSlot {
    std::mutex mutex;                   // guards operation and cancelled
    std::shared_ptr<ExecOperation> operation;
    bool cancelled = false;
};

} // namespace

std::optional<std::string> SshConnection::loginShell(const CancelToken& cancel)
{
    {
        std::lock_guard lock(m_loginShellLock);
        if (m_loginShell)
            return *m_loginShell;
    }
    const ExecResult answer = run(platform::ShellCode(R"(basename "$SHELL")"), 10, cancel);
    if (answer.timedOut)
        return std::nullopt;   // asked again next time
    std::optional<std::string> name;
    const std::string said = platform::Text::trimWhitespaceAndNewlines(answer.stdOut);
    if (answer.succeeded() && !said.empty() && said.size() <= 64 && !platform::ShellQuote::hasControls(said))
        name = said;
    std::lock_guard lock(m_loginShellLock);
    m_loginShell = name;
    return name;
}

platform::ShellRules SshConnection::loginShellRules(const CancelToken& cancel)
{
    return platform::ShellQuote::rulesOf(loginShell(cancel).value_or(""));
}

ExecResult SshConnection::run(const platform::ShellLine& line, double timeoutSeconds, const CancelToken& cancel,
                              std::optional<std::string> input)
{
    const std::string command = line.str();
    auto slot = std::make_shared<ExecSlot>();
    auto pending = std::make_shared<std::promise<ExecResult>>();
    auto result = pending->get_future();
    std::stop_callback onCancel(cancel.stopToken(), [this, slot] {
        m_queue.async([slot] {
            std::shared_ptr<ExecOperation> operation;
            {
                std::lock_guard lock(slot->mutex);
                slot->cancelled = true;
                operation = slot->operation;
            }
            if (operation)
                operation->cancel();
        });
    });
    m_queue.async([this, self = shared_from_this(), command, timeoutSeconds, slot, pending, cancel,
                   input = std::move(input)] {
        Ssh2Channel* channel = nullptr;
        try {
            if (!m_session || !isConnected())
                throw SshError("The SSH connection is not open.");
            channel = openSessionChannel(std::nullopt, cancel);
            const Deadline deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::max(0.0, m_options.operationTimeout)));
            int rc;
            while ((rc = libssh2_channel_process_startup(channel, "exec", 4, command.data(),
                                                         static_cast<unsigned>(command.size()))) ==
                   LIBSSH2_ERROR_EAGAIN) {
                waitSocket(deadline, cancel);
                if (cancel.isCancelled())
                    throw CancelledError("The command was cancelled.");
            }
            if (rc != 0) {
                freeChannel(std::exchange(channel, nullptr));
                throw SshError(Ssh2Errors::sentence(rc, "The server refused to run the command."));
            }
            if (input) {
                for (size_t sent = 0; sent < input->size();) {
                    const ssize_t wrote = libssh2_channel_write(channel, input->data() + sent, input->size() - sent);
                    if (wrote == LIBSSH2_ERROR_EAGAIN) {
                        waitSocket(deadline);
                        continue;
                    }
                    if (wrote < 0)
                        throw SshError(Ssh2Errors::sentence(static_cast<int>(wrote),
                                                            "The server didn't take the command's input."));
                    sent += static_cast<size_t>(wrote);
                }
                while ((rc = libssh2_channel_send_eof(channel)) == LIBSSH2_ERROR_EAGAIN)
                    waitSocket(deadline);
            }
        } catch (const SshTimeout&) {
            fail(pending, std::make_exception_ptr(SshError("The server did not answer in time.")));
            if (channel)
                freeChannel(channel);
            return;
        } catch (...) {
            // The caller hears first: freeing waits up to 2 s for a stopped server's close.
            fail(pending, std::current_exception());
            if (channel)
                freeChannel(channel);
            return;
        }
        auto operation = std::make_shared<ExecOperation>(weak_from_this(), channel, pending);
        bool cancelled;
        {
            std::lock_guard lock(slot->mutex);
            slot->operation = operation;
            cancelled = slot->cancelled;
        }
        registerConsumer(operation);
        if (cancelled) {
            operation->cancel();
            return;
        }
        if (timeoutSeconds > 0) {
            const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(timeoutSeconds));
            operation->setTimer(m_queue.after(limit, [weak = std::weak_ptr<ExecOperation>(operation)] {
                if (const auto running = weak.lock())
                    running->finish(true);
            }));
        }
        drainAll();
    });
    return result.get();
}

} // namespace ostrel::sessions
