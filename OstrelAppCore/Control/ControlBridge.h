#pragma once
// One request and one reply between a short-lived helper process (`ostrel --mcp`, the phone
// hooks) and the running application, over a Unix stream socket: one line of compact JSON each
// way, then the connection closes. The server accepts on its own thread ("ostrel-control"),
// serves each connection on a thread of its own and only for peers of the same user, and hands
// the request to a handler with what the kernel says of the caller. Connections are bounded in
// all and per peer process; a caller must send its first byte within a second and its whole
// line within one deadline, and while every place is taken a newcomer takes the place of the
// oldest caller still sending its line, so silent or dripping callers, however often they come
// back, hold nobody out. A stop ends every wait at once. While the handler works the connection
// is watched: a client that hangs up cancels the handler's token, so nothing acts (or asks the
// person) on behalf of a caller that has gone.

#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace ControlBridge {
    inline constexpr std::string_view pathVariable = "OSTREL_CONTROL_SOCKET";
    inline constexpr std::string_view clientKey = "_client";
    inline constexpr size_t requestLimit = 4194304;
    // The largest reply is a list of what the person saved: some 280 bytes a client as it
    // travels, so tens of thousands fit.
    inline constexpr size_t replyLimit = 8388608;
    inline constexpr std::string_view replyTooLarge =
        "Ostrel's answer was too large to pass on (more than 8 MiB). Ask for less at once, for example with a search.";
    inline constexpr double answerTimeout = 900;
    inline constexpr std::string_view notRunning =
        "Ostrel isn't running or is locked. Ask the person to open Ostrel and sign in, then try again.";

    // OSTREL_CONTROL_SOCKET when set and not empty, else "control.sock" in the data folder.
    std::string defaultPath();

    struct Reply {
        bool ok = false;
        std::string text;
        static Reply fail(std::string text) { return {false, std::move(text)}; }
        // None unless the line is a JSON object; "ok" other than a boolean is false, "text"
        // other than a string is "".
        static std::optional<Reply> parse(std::string_view line);
        std::string line() const;      // {"ok":…,"text":…} and "\n"
        bool operator==(const Reply&) const = default;
    };

    // Runs on a thread of the connection's own; `cancel` fires when the client hangs up or the
    // server stops.
    using Handler = std::function<Reply(const std::string& name, const ai::JSONObject& args, const platform::CancelToken& cancel)>;

    // The process at the other end of a request, as the kernel tells it, and the request's cancel.
    struct Caller {
        platform::CancelToken cancel;
        // The executable that connected; for a request through this very program's helper
        // (`ostrel --mcp`, started by an AI tool), the executable that started the helper.
        std::optional<std::string> program;
    };
    using CallerHandler = std::function<Reply(const std::string& name, const ai::JSONObject& args, const Caller& caller)>;

    inline constexpr int MaxConnections = 64;
    inline constexpr int MaxPerPeer = MaxConnections / 2;
    inline constexpr std::string_view busy = "Ostrel is answering too many requests at once. Try again in a moment.";
    inline constexpr std::string_view busyPeer =
        "Ostrel is answering too many requests of this program at once. Wait for some to finish, then try again.";

    class Server {
    public:
        ~Server();                      // stops
        const std::string& path() const { return m_path; }
        // Stops accepting, wakes the accept loop (which closes the socket) and removes its file,
        // unless another server has taken the path over since. Safe to call more than once.
        void stop();
        bool isStopped() const;

        // Made by serve.
        Server(std::string path, int listener);

    private:
        friend struct ServerAccess;
        const std::string m_path;
        uint64_t m_device = 0;          // the socket file this server made, by device and inode
        uint64_t m_inode = 0;
        mutable std::mutex m_mutex;     // guards m_listener and m_stopped
        int m_listener;
        bool m_stopped = false;
        platform::CancelSource m_stopping;      // cancels handlers still running at stop
    };

    // Listens on `path` (none: defaultPath()). Throws UnixSocket's SocketError: `inUse` (none:
    // "Another Ostrel is already answering AI tools on <path>.") when a live server answers
    // there, or the socket layer's own sentence. `envelope` none: envelopes are refused.
    std::shared_ptr<Server> serve(std::optional<std::string> path, std::optional<std::string> inUse,
                                  Handler envelope, Handler handle);
    // The same, the handlers told who calls.
    std::shared_ptr<Server> serveCallers(std::optional<std::string> path, std::optional<std::string> inUse,
                                         CallerHandler envelope, CallerHandler handle);

    // One exchange; none when nothing usable came back, and a failed Reply with replyTooLarge
    // once the reply passes replyLimit (the rest is not read). Cancelling closes the connection
    // at once and throws CancelledError, which the server sees as the client hanging up.
    std::optional<Reply> send(const ai::JSON& request, double timeoutSeconds, const std::optional<std::string>& path,
                              const platform::CancelToken& cancel = {});
    std::optional<Reply> ask(std::string_view tool, const ai::JSONObject& args, double timeoutSeconds,
                             const std::optional<std::string>& path = std::nullopt, const platform::CancelToken& cancel = {});
    std::optional<Reply> askEnvelope(std::string_view name, const ai::JSONObject& args, double timeoutSeconds,
                                     const std::optional<std::string>& path = std::nullopt,
                                     const platform::CancelToken& cancel = {});

    // The executable whose connections come through its own helper mode (`ostrel --mcp`): a
    // request from it is the program's that started it. Seam: none restores this very
    // executable (a test process serves the socket for the real program).
    void setHelperExecutable(std::optional<std::string> path);

    // One line from a socket, read in 64 KiB chunks until "\n": none at end of input, on error
    // or time-out, and when the line passes `limit` bytes. Bytes after the "\n" are dropped;
    // invalid UTF-8 is repaired.
    std::optional<std::string> readLine(int fd, size_t limit);
} // namespace ControlBridge

} // namespace ostrel::core
