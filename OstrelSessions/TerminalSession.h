#pragma once
// The contract of every interactive byte stream a terminal tab shows: a local shell, raw TCP,
// telnet, a serial line and an SSH shell. Set the two callbacks, connect once, write, resize,
// close, and receive exactly one closed event. A failed connect is reported only by what
// connect() throws; every other end only by `closed`.
//
// Threads: `output` and `closed` run on the session's own queues, never on the main thread
// (a stream session raises userClosed on the thread that called close()). write(), resize()
// and close() return at once on any thread; connect() blocks and belongs on a worker.

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::sessions {

enum class SessionState : uint8_t { Created, Connecting, Connected, Closed };

enum class CloseReason : uint8_t {
    Exited,           // the far side ended the stream: the shell ended, the peer closed
    UserClosed,       // close() was called
    ConnectionLost,   // a read or write failed
};

struct SessionClosed {
    CloseReason reason;
    // The local shell's status (0-255), or 128 + the signal that ended it.
    std::optional<int64_t> exitCode = std::nullopt;
    // Why a connectionLost end happened, as a phrase the caller shows.
    std::optional<std::string> error = std::nullopt;

    bool operator==(const SessionClosed&) const = default;
};

// A failed connect; what() is the whole sentence shown to the person.
class SessionError : public ostrel::Error {
public:
    using Error::Error;
    std::string message() const { return what(); }
};

inline constexpr const char* ConnectOnceMessage =
    "A session can be connected only once; create a new session to reconnect.";

class TerminalSession {
public:
    using OutputHandler = std::function<void(const std::string& text)>;
    using ClosedHandler = std::function<void(const SessionClosed& event)>;

    virtual ~TerminalSession() = default;

    // Set both before connect() and leave them alone while the session runs.
    OutputHandler output;
    ClosedHandler closed;

    virtual SessionState state() const = 0;
    // Opens the transport and starts reading, or throws (SessionError, or CancelledError when
    // `cancel` ended it first). Only once per session.
    virtual void connect(const platform::CancelToken& cancel = {}) = 0;
    virtual void write(const std::string& text) = 0;
    virtual void resize(int cols, int rows) = 0;
    virtual void close() = 0;
    // Back-pressure from a reader that has fallen behind: no output is read (and so none is
    // reported) between pauseReading() and resumeReading(); the peer's data waits in the
    // transport. Either may come before connect() and takes effect once reading starts.
    virtual void pauseReading() = 0;
    virtual void resumeReading() = 0;
    // Whether the program the session started holds the terminal's foreground, so that what is
    // typed reaches it and not a program it runs; none where the session can't know.
    virtual std::optional<bool> startedProgramInForeground() const { return std::nullopt; }
    // The program of the terminal's foreground process group, which reads what is typed: its
    // path, or an empty text when it can't be read (a program of another account); none where
    // the session has no way to know.
    virtual std::optional<std::string> foregroundProgram() const { return std::nullopt; }
};

} // namespace ostrel::sessions
