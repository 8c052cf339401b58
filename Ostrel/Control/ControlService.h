#pragma once
// The running application's end of AI command control: every tool call an outside AI tool
// makes through `ostrel --mcp` arrives here over the control socket, is refused while the
// application cannot serve it, and is dispatched by tool name. A call runs on its bridge
// connection's thread; every step that reads or changes the service's maps, the tabs or the
// workspace hops to the main thread (MainQueue::call), so the maps need no lock and no handler
// keeps a map entry across a wait. Questions, connect waits and marker waits block only the
// call's own thread. AI sessions are ordinary tabs titled " · AI".

#include "Ostrel/Tabs/AiFence.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ToolQuestions.h"
#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include "OstrelAI/Json/JSON.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {
class SshConnection;
}

namespace ostrel::app {

class AppState;
class SessionTab;

// What an AI session's tab printed since the last clear, filled on the main thread and waited
// on by a call's thread. Bounded: past 4,000,000 bytes only the last 1,000,000 characters stay.
class SessionOutput {
public:
    static constexpr size_t Bound = 4'000'000;
    static constexpr size_t Kept = 1'000'000;

    void append(const std::string& text);
    void clear();
    void end();                                 // the tab's session ended or the tab went
    void stateChanged();                        // the tab's session changed its state
    std::string text() const;
    // Waits for new output (or the end, or `cancel`) until the deadline.
    void waitForMore(size_t seenBytes, platform::Deadline deadline, const platform::CancelToken& cancel) const;
    // Counts every change: output, a state change and the end.
    uint64_t changes() const;
    // Waits until a change after the count `seen` (or `cancel`) until the deadline.
    void waitForChange(uint64_t seen, platform::Deadline deadline, const platform::CancelToken& cancel) const;
    struct Snapshot {
        std::string text;
        bool ended = false;
    };
    Snapshot snapshot() const;

private:
    template <class Done>
    void waitUntil(platform::Deadline deadline, const platform::CancelToken& cancel, Done done) const;

    mutable std::mutex m_mutex;                 // guards the fields below
    mutable std::condition_variable m_changed;
    std::string m_text;
    bool m_ended = false;
    uint64_t m_changes = 0;
};

class ControlService : public std::enable_shared_from_this<ControlService> {
public:
    static constexpr std::string_view switchedOff = "The person has switched off AI tools in Ostrel's Settings.";

    struct Session {
        std::string id;
        std::shared_ptr<SessionTab> tab;
        std::string label;
        std::vector<std::string> secrets;
        std::shared_ptr<SessionOutput> output;
        bool commandRunning = false;
    };

    ControlService(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace);
    ~ControlService();

    // The request handler of the control socket; never on the main thread.
    core::ControlBridge::Reply handle(const std::string& tool, const ai::JSONObject& args,
                                      const platform::CancelToken& cancel);

    // Main thread.
    void closeEverything();
    std::vector<std::string> openSessionNames();
    std::vector<std::string> openTunnelNames() const;
    // The ids of the port forwards behind the tunnels AI tools opened.
    std::vector<std::array<uint8_t, 16>> openTunnelForwards() const;
    const std::shared_ptr<core::Workspace>& workspace() const { return m_workspace; }
    core::ToolQuestions& questions();
    // The dialog of the questions; the alert by default (tests give their own).
    core::ToolQuestions::Dialog dialog;

    // The question asked before an AI tool may use a saved client; on the call's thread.
    void allowClient(const data::ClientRow& client, const core::ToolCallInfo& call);

    // The AI tools' side of the git helper and the SSH agent: which tool's shell a process
    // runs in, and the person's question naming it. Any thread.
    core::AccountsService::AiGate aiGate();
    // Main thread: an AI tool has had a session on this saved client since the sign-in.
    bool hadSessionOn(const data::Guid& client) const;
    // Main thread, after the vault changed: AI tools switched off end their sessions, tunnels,
    // file systems and every remembered answer, so switched on again they are asked anew.
    void switchChanged();

private:
    using Handler = std::string (ControlService::*)(const ai::JSONObject& args, const core::ToolCallInfo& call);
    static const std::map<std::string, Handler>& handlers();

    std::string run(const std::string& tool, const ai::JSONObject& args, const core::ToolCallInfo& call);
    // The organisation's AI command gate, first in every call; nothing is asked of it outside
    // an organisation or while its policy does not manage this computer.
    void teamCheck(const std::string& tool, const ai::JSONObject& args, const core::ToolCallInfo& call);
    static const std::set<std::string>& teamFreeTools();
    // Main thread: the entry of a call whose handler writes none of its own, naming the tool
    // and the AI tool that called it.
    void auditCall(const std::string& tool, const ai::JSONObject& args, const core::ToolCallInfo& call);
    // Before read_screen's text leaves: logged when the policy wants it, else refused.
    void teamScreenSent(const ai::JSONObject& args, size_t bytes);
    // Main thread. A client the organisation shares needs the right; personal ones never do.
    void teamClientAllowed(const data::ClientRow& client, std::string_view right);
    // Main thread: the hub of the signed-in organisation member, when there is one.
    std::shared_ptr<core::TeamServices> teamHub() const;
    // Main thread: an organisation event, when there is a hub; its outcome changes nothing.
    void teamEvent(std::string_view kind, core::TeamAuditService::Fields fields);

    std::string listClients(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string listAccounts(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string listSnippets(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string openSession(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string listSessions(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string runCommand(const ai::JSONObject& args, const core::ToolCallInfo& call);
    // Before an elevated command: the account's user name, or the reason elevation is off.
    std::string elevation(const std::string& sessionId);
    // After sudo ran an elevated command or refused it: the audit entry, and the tab's notice
    // of a refusal.
    void noteElevated(const std::string& sessionId, const std::string& command, bool refused, const core::ToolCallInfo& call);
    std::string sendInput(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string readScreen(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string closeSession(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string disconnectClient(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string listTunnels(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string openTunnel(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string files(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string closeTunnel(const ai::JSONObject& args, const core::ToolCallInfo& call);
    // The SSH client gate of the tunnel tool: the client, the question, the connection.
    std::pair<data::ClientRow, std::shared_ptr<sessions::SshConnection>> sshClient(const ai::JSONObject& args,
                                                                                    const core::ToolCallInfo& call,
                                                                                    std::string_view right);
    // Main thread: the tunnels whose forward still runs, by id in plain text order.
    std::vector<std::pair<std::string, std::string>> runningTunnels() const;
    std::string searchHistory(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string deleteClient(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string searchAudit(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string saveSnippet(const ai::JSONObject& args, const core::ToolCallInfo& call);
    std::string saveClient(const ai::JSONObject& args, const core::ToolCallInfo& call);

    // Main thread.
    void prune();
    Session& session(const ai::JSONObject& args);
    void close(const std::string& id);
    std::string protocolOf(const SessionTab& tab) const;
    // Fenced: every process it starts is told apart from the person's as `tool`'s.
    std::shared_ptr<SessionTab> makeLocalTab(const std::string& name,
                                             std::optional<std::map<std::string, std::string>> environment,
                                             const std::string& tool);
    // The fence of `tool`'s shells on this computer: their namespace noted as the tool's, and
    // the agent and git helper sockets (which ask the person) reachable inside.
    AiFence fenceFor(const std::string& tool);

    std::weak_ptr<AppState> m_app;
    const std::shared_ptr<core::Workspace> m_workspace;
    std::map<std::string, Session> m_sessions;          // main thread only
    int64_t m_nextSession = 1;
    struct Tunnel {
        data::ClientRow client;
        std::shared_ptr<sessions::SshConnection> connection;
        std::array<uint8_t, 16> id{};
        std::string text;
    };
    std::map<std::string, Tunnel> m_tunnels;            // main thread only
    struct FileSystem {
        std::shared_ptr<sessions::SshConnection> connection;
        std::shared_ptr<core::RemoteFs> fs;
    };
    std::map<data::Guid, FileSystem> m_filesystems;      // main thread only
    int64_t m_nextTunnel = 1;
    std::unique_ptr<core::ToolQuestions> m_questions;   // made on first use, on the main thread
    bool m_switchedOn = true;                           // main thread only
    std::set<data::Guid> m_aiClients;                   // main thread only
    mutable std::mutex m_fenceLock;                     // guards m_fenced
    std::map<uint64_t, std::string> m_fenced;           // the AI tool, by the namespace its shell runs in
};

} // namespace ostrel::app
