#pragma once
// The connection launcher: turns a saved client into something that runs. For a tab it builds
// the client's session, unconnected (local shell, the system ssh in a pseudo-terminal, the
// built-in SSH engine, telnet, raw TCP, serial); for features without a tab of their own it
// keeps a pool of connected background SSH transports, one per client. It alone decides which
// sign-in methods are offered with which secrets and prompts, and how jump hosts and proxies
// are chained. Host-key questions and keyboard-interactive answers, which the connection layer
// asks from its own queue, are moved to the main thread first.
//
// Home: the main thread, except ssh(), which blocks on the connect and so is called from a
// worker; it does its main-thread steps through MainQueue::call.
//
// It is the tabs' launcher too: the root state holds one for each signed-in period, and a tab
// opened on a saved client makes every session through it.

#include "Ostrel/Tabs/TabsRoot.h"

#include "OstrelAppCore/Control/OutsideAsk.h"
#include "OstrelAppCore/Workspace/SecretRead.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/JSONValue.h"

#include "OstrelPlatform/CancelToken.h"

#include "OstrelSessions/Ssh/HostKeyInfo.h"
#include "OstrelSessions/Ssh/SshOptions.h"
#include "OstrelSessions/TerminalSession.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {
class SshConnection;
struct LocalShellProfile;
}

namespace ostrel::core {
struct AiActor;
} // namespace ostrel::core

namespace ostrel::app {

class SignInQuestions;

// A client's saved secret, as far as signing in uses it.
struct LaunchSecret {
    std::optional<std::string> password;
    std::optional<std::string> privateKey;
    std::optional<std::string> passphrase;
    std::optional<std::string> proxyPassword;
};

enum class KeyTrust : uint8_t { Trusted, Unknown, Changed };
struct KeyCheck {
    KeyTrust verdict = KeyTrust::Unknown;
    std::optional<std::string> previous;       // the fingerprint trusted before, for Changed
    std::optional<std::string> previousType;   // its key type, when that is another type
};

// What the launcher needs of the open vault's workspace. Main thread only.
class LaunchWorkspace {
public:
    virtual ~LaunchWorkspace() = default;
    virtual std::optional<data::ClientRow> client(const data::Guid& id) const = 0;
    virtual std::optional<LaunchSecret> secret(const data::ClientRow& client, core::SecretRead read) = 0;
    virtual KeyCheck checkHostKey(const std::string& host, int64_t port, const std::string& keyType,
                                  const std::string& fingerprint) = 0;
    // The key types trusted for this host and port, asked of the server first.
    virtual std::vector<std::string> knownKeyTypes(const std::string& host, int64_t port) = 0;
    virtual void trustHostKey(const std::string& host, int64_t port, const std::string& keyType,
                              const std::string& fingerprint) = 0;
    virtual void audit(const std::string& kind, const std::string& event, const std::string& target,
                       const data::JSONValue& detail) = 0;
};

// Whether a connect may put questions to the person (a username, a password, an unknown or
// changed host key) or must do with what is saved, as work in the background does.
enum class Questions : uint8_t { Never, MayAsk };

// Options built for the built-in engine, with the switch that abandons the sign-in: a
// cancelled keyboard-interactive question cancels it, and the connect is given its token.
struct SshLaunch {
    sessions::SshOptions options;
    std::shared_ptr<platform::CancelSource> abandon;
};

class Connections : public TabLauncher, public std::enable_shared_from_this<Connections> {
    struct Private {};

public:
    // The SSH shell session of a tab, on a connection of its own that it closes.
    using SshShellMaker = std::function<std::shared_ptr<sessions::TerminalSession>(SshLaunch launch)>;
    using LiveTabConnection = std::function<std::shared_ptr<sessions::SshConnection>(const data::Guid& client)>;
    using ShellFinder = std::function<std::vector<sessions::LocalShellProfile>()>;

    static std::shared_ptr<Connections> create(std::shared_ptr<LaunchWorkspace> workspace);
    Connections(Private, std::shared_ptr<LaunchWorkspace> workspace);
    ~Connections() override;

    // Set by the root state after creation; nothing until then.
    LiveTabConnection liveTabConnection;
    // Replaces how SSH shell sessions are built (tests); by default a shell session on a
    // connection of its own.
    SshShellMaker sshShell;
    // The local shells on offer; the system's by default.
    ShellFinder shells;
    // The system ssh program run for "openssh" clients.
    std::string sshProgram = "/usr/bin/ssh";
    // The demo's own clients as it seeded them (main thread). Their made-up addresses may well
    // exist on the person's network, so no session goes to a client that names one of these
    // addresses (a copy of a seeded client among them), nor through one as a jump host; a
    // client the person adds, or points elsewhere, connects like any other.
    std::vector<data::ClientRow> madeUp;

    // Main thread. Built, not connected; throws SessionError or SshConnectError for what it
    // refuses, CancelledError when the person cancels a question.
    std::shared_ptr<sessions::TerminalSession> terminal(const data::ClientRow& client, int64_t columns,
                                                        int64_t rows, const core::AiActor* by) override;
    // From a worker, never the main thread. A connected transport, reused while one is live.
    // Writes the connect audit with the caller's purpose ("files", "tunnels", ...), naming the
    // AI tool `by` when its call asked for the connection.
    std::shared_ptr<sessions::SshConnection> ssh(const data::ClientRow& client, Questions questions,
                                                 const std::string& purpose, const core::AiActor* by = nullptr);
    // The connect audit of a client tab.
    void connected(const data::ClientRow& client) override;
    // The same entry for a connect an AI tool's call made (`by`; none for the person's), naming
    // the tool.
    void connected(const data::ClientRow& client, const core::AiActor* by);
    // The SSH shell sessions it makes offer their connection to the tab.
    std::shared_ptr<RemoteShell> remoteShell(const std::shared_ptr<sessions::TerminalSession>& session) override;
    std::string failureText(const std::exception& error) override { return explain(error); }
    std::optional<data::ClientRow> freshClient(const data::Guid& id) override
    {
        return m_workspace ? m_workspace->client(id) : std::nullopt;
    }
    void close(const data::Guid& client);
    void closeAll();
    struct Background {
        data::Guid client;
        std::shared_ptr<sessions::SshConnection> connection;
    };
    std::vector<Background> openBackground() const;

    // From an outside caller's thread, before its connect is built (by ssh() itself, and by
    // whoever opens a tab for it): asks the username and password the client and its jump
    // hosts need through the question queue, as `by.asks` names the caller, and leaves the
    // answers there for the build. Throws CancelledError when one is refused or the caller
    // hangs up, QuestionRefused when the queue puts none.
    void askAhead(const data::ClientRow& client, const core::AiActor& by);

    // The built-in engine's options for a client and its jump hosts (main thread). The saved
    // secrets it reads are `by`'s use when an AI tool's call connects; an outside caller's
    // connect takes what askAhead left and asks the rest through the question queue.
    SshLaunch sshOptions(const data::ClientRow& client, int64_t columns, int64_t rows, Questions questions,
                         const core::AiActor* by = nullptr);
    // The argument list of the system ssh for an "openssh" client; throws SshConnectError for a
    // host, user or jump host that ssh could read as an option.
    std::vector<std::string> systemSshArguments(const data::ClientRow& client) const;

    // The one sentence shown for a connection failure; records it in the error log unless it
    // is a cancellation.
    static std::string explain(const std::exception& error);
    // The person's answer to a host key that is not trusted yet: an unknown one or one that
    // changed. Deliberate, since an AI tool's call may be what connects. Main thread.
    static bool askToTrust(const sessions::HostKeyInfo& key, const KeyCheck& check);

    static constexpr const char* demoRefusal = "This is a demo client: there is no server behind it.";

private:
    sessions::SshOptions buildOptions(const data::ClientRow& client, int64_t columns, int64_t rows,
                                      Questions questions, int depth,
                                      const std::shared_ptr<platform::CancelSource>& abandon,
                                      const core::AiActor* by, const SignInQuestions& asking,
                                      const core::OutsideAsk::Answers* ahead);
    void verifyHostKey(const sessions::HostKeyInfo& key, Questions questions, const SignInQuestions& asking,
                       std::function<void(bool)> completion);
    // Throws SshConnectError for a client without a host, or with a host or username that
    // shows as another.
    static void refuseAddress(const data::ClientRow& client);
    static bool isBlankProxy(const data::ClientOptions& settings);
    std::shared_ptr<sessions::TerminalSession> localShell(const data::ClientRow& client, int64_t columns,
                                                          int64_t rows);
    std::shared_ptr<sessions::TerminalSession> systemSsh(const data::ClientRow& client, int64_t columns,
                                                         int64_t rows);
    std::shared_ptr<sessions::TerminalSession> serial(const data::ClientRow& client);

    // Throws demoRefusal for a made-up client or one that jumps through one (main thread).
    void refuseMadeUp(const data::ClientRow& client) const;

    static constexpr int MaxDepth = 5;   // the target and at most four jump hosts

    const std::shared_ptr<LaunchWorkspace> m_workspace;
    std::map<data::Guid, std::shared_ptr<sessions::SshConnection>> m_background;   // main thread only
};

} // namespace ostrel::app
