#pragma once
// The common implementation of a session over one file descriptor: a TCP socket (raw TCP,
// telnet) or a serial device. It owns connect-once, the read watcher, the reader and writer
// queues, the write loop with back-pressure, the one closed event and the user close. A
// subclass says how the descriptor is opened and, where its protocol needs it, how received
// bytes are filtered, how typed text is encoded, how the end of the stream is reported and
// what a resize does.
//
// Held by std::shared_ptr (the queues' work holds the session weakly). Reading, filtering,
// decoding and `output` run on the reader queue; writing and the final close of the
// descriptor on the writer queue, so a descriptor is never closed under a write.
// What waits for the writer is bounded by a WriteBacklog.

#include "OstrelSessions/TerminalSession.h"
#include "OstrelSessions/Utf8StreamDecoder.h"
#include "OstrelSessions/WriteBacklog.h"

#include "OstrelPlatform/Bytes.h"

#include <memory>
#include <mutex>

namespace ostrel::platform {
class FdWatcher;
class SerialQueue;
} // namespace ostrel::platform

namespace ostrel::sessions {

class StreamSessionBase : public TerminalSession, public std::enable_shared_from_this<StreamSessionBase> {
public:
    ~StreamSessionBase() override;

    SessionState state() const final;
    void connect(const platform::CancelToken& cancel = {}) final;
    void write(const std::string& text) final;
    void resize(int cols, int rows) override;
    void close() final;
    void pauseReading() final;
    void resumeReading() final;
    bool isClosing() const;

    // Bytes handed to the writer and not yet written, and whether reading waits for them.
    size_t writeBacklog() const;
    bool isReadingHeldForBacklog() const;

protected:
    StreamSessionBase();

    // Runs on the thread that called connect(); returns an open, readable and writable
    // descriptor (the write loop copes with a non-blocking one), or throws SessionError with
    // the sentence to show. `cancel` ends when close() is called or the caller cancels.
    virtual int openTransport(const platform::CancelToken& cancel);
    // On the reader queue; the base hands the bytes to emitBytes().
    virtual void onBytesReceived(ByteView bytes);
    // The base sends the text's UTF-8 bytes.
    virtual Bytes encodeOutgoing(const std::string& text);
    // What a read of 0 bytes reports; the base says the far side ended the stream.
    virtual SessionClosed endOfStream() const;
    // What a read or write that failed with `error` reports; the base names the system's error.
    virtual SessionClosed transportFailed(int error) const;

    // Decodes and passes non-empty text to `output`. Reader queue only.
    void emitBytes(ByteView bytes);
    // Queues bytes for the write loop, in order with typed text.
    void send(Bytes bytes);

private:
    void readAvailable();
    void writeNow(const Bytes& bytes);
    void written(size_t count);
    void applyReadHold();   // m_mutex held
    void finish(const SessionClosed& event);
    void raiseClosed(const SessionClosed& event);
    // Cancels a taken read watcher: its cancel step closes the descriptor on the writer queue.
    static void cancelSource(std::unique_ptr<platform::FdWatcher> source);

    // Declared before m_readSource: the watcher's cancel step runs on them.
    std::shared_ptr<platform::SerialQueue> m_writer;
    std::shared_ptr<platform::SerialQueue> m_reader;

    mutable std::mutex m_mutex;     // guards m_state, m_fd, m_closedRaised, m_closing, m_readSource,
                                    // m_readPaused, m_backlog
    SessionState m_state = SessionState::Created;
    int m_fd = -1;
    bool m_closedRaised = false;
    bool m_closing = false;
    bool m_readPaused = false;
    WriteBacklog m_backlog;
    std::unique_ptr<platform::FdWatcher> m_readSource;
    platform::CancelSource m_opening;   // close() ends an open still in progress

    Utf8StreamDecoder m_decoder;    // reader queue only
    bool m_plainWrites = false;     // writer queue only: the descriptor is no socket
};

} // namespace ostrel::sessions
