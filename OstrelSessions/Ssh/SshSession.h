#pragma once
// The terminal session of an SSH tab: one interactive shell with a pseudo-terminal on one
// channel of one SshConnection. A TerminalSession for the tab and a channel consumer for the
// connection, whose queue runs all of its channel work, `output` and `closed`.
//
// Typed input is never dropped silently: text written while the shell is starting waits
// and goes out once the channel is open, and a write the channel refuses ends the session
// as lost. With ownsConnection every end of the session also closes the connection.
//
// Held by std::shared_ptr. write(), resize() and close() return at once on any thread;
// connect() blocks and belongs on a worker, never on the connection's queue.

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/TerminalSession.h"
#include "OstrelSessions/Utf8StreamDecoder.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel::sessions {

class SshPortForwards;
class Sftp;

class SshSession : public TerminalSession,
                   public SshChannelConsumer,
                   public std::enable_shared_from_this<SshSession> {
public:
    static constexpr size_t ReadBufferSize = 32 * 1024;

    // Whether the session closes its connection when it ends, or leaves it to whoever shares it.
    enum class Connection : uint8_t { Shared, Owned };

    // A fresh connection from the options, owned by the session.
    explicit SshSession(SshOptions options);
    SshSession(std::shared_ptr<SshConnection> connection, Connection ownership);
    ~SshSession() override;
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    const std::shared_ptr<SshConnection>& connection() const { return m_connection; }
    // An SFTP client on the session's connection (fails when the server has no SFTP).
    std::shared_ptr<Sftp> openSftp() const { return m_connection->openSftp(); }
    bool ownsConnection() const { return m_ownsConnection; }
    std::shared_ptr<SshPortForwards> forwards() const;
    ExecResult run(const platform::ShellLine& command, double timeoutSeconds);
    // The file layer's SFTP client on the session's connection.
    std::shared_ptr<Sftp> openSftp();

    SessionState state() const override;
    void connect(const platform::CancelToken& cancel = {}) override;
    void write(const std::string& text) override;
    void resize(int cols, int rows) override;
    void close() override;
    // While paused the channel's data stays with the library, whose window then stops the
    // server; resuming drains what waited.
    void pauseReading() override;
    void resumeReading() override;

    // The connection calls these on its queue.
    void drain() override;
    bool wantsRetry() const override;
    void connectionEnded(const std::optional<std::string>& error) override;

private:
    void startShell();
    enum class ReadEnd : uint8_t { Drained, Paused, Ended };
    ReadEnd readStream(int stream);
    void ended(const SessionClosed& event, bool free);
    void closeConnectionLater();

    const std::shared_ptr<SshConnection> m_connection;
    const bool m_ownsConnection;
    mutable std::mutex m_lock;                  // guards m_state and m_closedRaised only
    SessionState m_state = SessionState::Created;
    bool m_closedRaised = false;
    bool m_closeRequested = false;              // close() came while the shell was starting
    std::atomic<bool> m_readPaused{false};
    // On the connection's queue only.
    Ssh2Channel* m_channel = nullptr;
    bool m_ended = false;
    Bytes m_pendingOut;
    Utf8StreamDecoder m_decoder;
    std::unique_ptr<uint8_t[]> m_buffer;
};

} // namespace ostrel::sessions
