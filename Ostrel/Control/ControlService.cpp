#include "Ostrel/Control/ControlService.h"

#include "OstrelAppCore/Phone/PhoneQuestions.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Control/AiLocalPath.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlEdits.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Team/TeamNames.h"
#include "OstrelAppCore/Terminal/Tunnels.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelAppCore/Control/ControlArgs.h"
#include "OstrelAppCore/Control/ControlAudit.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAppCore/Control/ControlNoPrompt.h"
#include "OstrelAppCore/Control/OutsideAsk.h"
#include "OstrelAppCore/Control/ControlText.h"
#include "OstrelAppCore/Control/ControlTools.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Sandbox.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace ostrel::app {

namespace {

using core::ControlError;
using core::ControlArgs::flag;
using core::ControlArgs::whole;
constexpr auto str = core::ControlArgs::text;
using platform::MainQueue;

constexpr auto ConnectWait = std::chrono::seconds(180);
constexpr auto SettleAfterConnect = std::chrono::milliseconds(600);
constexpr size_t AnswerTail = 14000;
constexpr std::string_view NoSession =
    "No session has that id (the person may have closed its tab). Use list_sessions or open_session.";
constexpr std::string_view SessionEnded = "That session has ended. Open a new one.";

bool connected(const SessionTab& tab)
{
    return tab.session() && tab.session()->state() == sessions::SessionState::Connected;
}

// What the person sees of the tab: its last `lines` non-empty lines, each whole as the program
// wrote it however many rows it wraps over (the emulator keeps which rows wrapped, across a
// resize too), so what is masked in it (a key longer than a row) is masked whole.
std::string recentText(const SessionTab& tab, int64_t lines)
{
    return tab.emulator->recentText(lines);
}

// What a shell on this computer can reach, said before an AI tool gets one.
constexpr std::string_view LocalShellQuestion =
    "It asked for a shell on this computer in a Ostrel tab. The shell runs as you: it can read and change your files, "
    "run your programs and reach the network. It is fenced off from your screen, your session bus and keyring, your "
    "agents and Ostrel's own folders, and Ostrel's git helper and SSH agent give it and the programs it starts no "
    "saved token or key unless you allow it when asked.";

// AI tools get no shell on this computer where it cannot be fenced: said before anything is
// asked.
void refuseUnfencedShell()
{
    if (const auto why = platform::Sandbox::whyNot())
        throw ControlError(*why);
}

// The AI tool as a question names it.
std::string toolName(const core::ToolCallInfo& call)
{
    return call.client && !call.client->empty() ? *call.client : std::string("an AI tool");
}

// The AI tool a call came from, as every entry its call causes names it.
std::optional<data::JSONValue> agentOf(const core::ToolCallInfo& call)
{
    return call.client ? std::optional<data::JSONValue>(*call.client) : std::nullopt;
}

// Beside the name it claims, the program the kernel names for the caller.
std::optional<data::JSONValue> programOf(const core::ToolCallInfo& call)
{
    return call.program ? std::optional<data::JSONValue>(*call.program) : std::nullopt;
}

core::AiActor actorOf(const core::ToolCallInfo& call)
{
    return core::AiActor{call.client, call.program};
}

// A sign-in question the queue would not put is refused to the caller in the queue's words, as
// its approvals are.
template <class Work> auto refusedInWords(Work work) -> decltype(work())
{
    try {
        return work();
    } catch (const core::QuestionRefused& refused) {
        throw ControlError(refused.what());
    }
}

// The actor of a call that connects: the sign-in questions its connect raises wait in the
// queue under the call's asker, and go when the caller hangs up.
core::AiActor connectingActor(const core::ToolCallInfo& call, const std::shared_ptr<core::QuestionQueue>& queue)
{
    core::AiActor actor = actorOf(call);
    actor.asks = std::make_shared<core::OutsideAsk>(queue, call.asker.value_or(core::QuestionAsker{"mcp", "an AI tool"}),
                                                    call.cancel);
    return actor;
}

// A name's first 64 characters, as every name from outside is shown; more bytes than 64
// characters ever take are not read.
constexpr qsizetype NameLimit = 64;
constexpr size_t NameBytes = 1024;

// Who the call's questions are asked for, told apart by the program that asks as well as the
// name it gives, so a program that takes another's name neither crowds its questions out nor
// has them refused with its own.
core::QuestionAsker askerOf(const std::optional<std::string>& name, const std::optional<std::string>& program)
{
    const std::string shown = name.value_or("an AI tool");
    std::string base = program ? std::filesystem::path(*program).filename().string() : std::string();
    return {"mcp\n" + name.value_or("") + "\n" + program.value_or(""),
            base.empty() ? shown : shown + " (" + views::shownName(base, NameLimit).toStdString() + ")"};
}

// An entry of the AI tool's own tab (its connect and its close), marked as the AI tool's.
data::JSONValue byTheTool(data::JSONValue detail, const core::AiActor& actor)
{
    const data::JSONValue marks = actor.detail();
    if (auto* object = detail.objectValue(); object && marks.objectValue()) {
        for (const auto& member : marks.objectValue()->members)
            object->set(member.key, member.value);
        return detail;
    }
    return marks;
}

// Keeps the last `count` code points of a text that has grown past its bound.
std::string lastCharacters(const std::string& text, size_t count)
{
    size_t seen = 0;
    size_t at = text.size();
    while (at > 0 && seen < count) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
            ++seen;
    }
    return text.substr(at);
}

} // namespace

void SessionOutput::append(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    m_text += text;
    if (m_text.size() > Bound)
        m_text = lastCharacters(m_text, Kept);
    ++m_changes;
    m_changed.notify_all();
}

void SessionOutput::clear()
{
    std::lock_guard lock(m_mutex);
    m_text.clear();
}

void SessionOutput::end()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    ++m_changes;
    m_changed.notify_all();
}

void SessionOutput::stateChanged()
{
    std::lock_guard lock(m_mutex);
    ++m_changes;
    m_changed.notify_all();
}

uint64_t SessionOutput::changes() const
{
    std::lock_guard lock(m_mutex);
    return m_changes;
}

std::string SessionOutput::text() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

SessionOutput::Snapshot SessionOutput::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return {m_text, m_ended};
}

void SessionOutput::waitForMore(size_t seenBytes, platform::Deadline deadline, const platform::CancelToken& cancel) const
{
    waitUntil(deadline, cancel, [&] { return m_ended || m_text.size() != seenBytes; });
}

void SessionOutput::waitForChange(uint64_t seen, platform::Deadline deadline, const platform::CancelToken& cancel) const
{
    waitUntil(deadline, cancel, [&] { return m_changes != seen; });
}

template <class Done>
void SessionOutput::waitUntil(platform::Deadline deadline, const platform::CancelToken& cancel, Done done) const
{
    // A cancellation wakes the wait; made before the lock is taken, since it runs at once
    // when the token is cancelled already.
    std::stop_callback wake(cancel.stopToken(), [this] {
        std::lock_guard inner(m_mutex);
        m_changed.notify_all();
    });
    std::unique_lock lock(m_mutex);
    m_changed.wait_until(lock, deadline, [&] { return done() || cancel.isCancelled(); });
}

ControlService::ControlService(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace,
                               std::shared_ptr<core::QuestionQueue> questions)
    : m_app(std::move(app)), m_workspace(std::move(workspace)), m_queue(std::move(questions))
{
    const std::weak_ptr<core::Workspace> weakWorkspace = m_workspace;
    m_questions = std::make_unique<core::ToolQuestions>(
        [weakWorkspace](const std::optional<core::ToolQuestions::Target>& target, bool destructive) {
            return MainQueue::call([&] {
                const auto open = weakWorkspace.lock();
                return open && core::ControlNoPrompt::skips(*open, target, destructive, data::Timestamp::now());
            });
        },
        core::Approval::Ask,
        // Phone control is installed after this service, so it is looked up for each question.
        [weak = m_app]() -> std::shared_ptr<core::ToolPhone> {
            const auto phone = MainQueue::call([&] {
                const auto root = weak.lock();
                return root ? root->phone() : nullptr;
            });
            if (!phone)
                return nullptr;
            return std::make_shared<core::PhoneToolQuestions>(phone);
        },
        [weakWorkspace](const std::string& event, const std::optional<std::string>& target, data::JSONValue detail) {
            MainQueue::call([&] {
                if (const auto open = weakWorkspace.lock())
                    open->audit("ai", event, target, std::move(detail));
            });
        },
        [this](const core::QuestionSpec& spec, core::DialogHandle& handle) {
            if (dialog)
                return dialog(spec, handle);
            return m_queue->ask(spec, handle);
        });
    m_questions->refusalFor = [queue = m_queue](const std::optional<core::QuestionAsker>& asker) {
        return queue->refusal(asker);
    };
}

ControlService::~ControlService() = default;

core::ToolQuestions& ControlService::questions()
{
    return *m_questions;
}

std::optional<std::string> ControlService::claimedName(const ai::JSONObject& args)
{
    const auto given = str(args, core::ControlBridge::clientKey);
    if (!given)
        return std::nullopt;
    const std::string name = platform::Text::trimWhitespace(
        views::shownName(std::string_view(*given).substr(0, NameBytes), NameLimit).toStdString());
    if (name.empty())
        return std::nullopt;
    return name;
}

core::ControlBridge::Reply ControlService::handle(const std::string& tool, const ai::JSONObject& args,
                                                  const platform::CancelToken& cancel)
{
    return handleFrom(core::ControlBridge::Caller{cancel, std::nullopt}, tool, args);
}

core::ControlBridge::Reply ControlService::handleFrom(const core::ControlBridge::Caller& caller, const std::string& tool,
                                                      const ai::JSONObject& given)
{
    const platform::CancelToken& cancel = caller.cancel;
    // The name is the caller's own claim: every later read of it reads it bounded and cleaned.
    const std::optional<std::string> name = claimedName(given);
    ai::JSONObject args = given;
    args.set(core::ControlBridge::clientKey, name ? std::optional<ai::JSON>(*name) : std::nullopt);

    const std::optional<std::string> refusal = MainQueue::call([&]() -> std::optional<std::string> {
        const auto app = m_app.lock();
        if (!app || !app->signedIn.get() || app->workspace.get() != m_workspace)
            return std::string(core::ControlBridge::notRunning);
        if (!core::ControlListing::enabled(*m_workspace))
            return std::string(switchedOff);
        return std::nullopt;
    });
    if (refusal)
        return core::ControlBridge::Reply::fail(*refusal);

    // Checked against the tool's schema before anything runs or is asked.
    const core::ControlTools::Spec* spec = core::ControlTools::find(tool);
    if (!spec)
        return core::ControlBridge::Reply::fail("Ostrel has no tool called " + tool + ".");
    if (const auto wrong = core::ControlTools::invalid(*spec, args))
        return core::ControlBridge::Reply::fail(*wrong);

    const core::ToolCallInfo call(tool, name, cancel, askerOf(name, caller.program), caller.program);
    try {
        std::string text = run(tool, args, call);
        if (cancel.isCancelled())
            return core::ControlBridge::Reply::fail("Cancelled.");
        if (!core::ControlTools::writesOwnEntry(tool))
            MainQueue::call([&] { auditCall(tool, args, call); });
        for (const auto& line : call.allowLines())
            text += "\n\n" + line;
        return {true, std::move(text)};
    } catch (const std::exception& error) {
        if (cancel.isCancelled() || dynamic_cast<const CancelledError*>(&error))
            return core::ControlBridge::Reply::fail("Cancelled.");
        if (dynamic_cast<const ControlError*>(&error)) {
            std::string message = error.what();
            for (const auto& note : call.notes()) {
                if (message.find(note) == std::string::npos)
                    message += " They said: " + note;
            }
            return core::ControlBridge::Reply::fail(std::move(message));
        }
        return core::ControlBridge::Reply::fail(Connections::explain(error));
    }
}

const std::map<std::string, ControlService::Handler>& ControlService::handlers()
{
    static const std::map<std::string, Handler> table = {
        {"list_clients", &ControlService::listClients},
        {"list_accounts", &ControlService::listAccounts},
        {"open_session", &ControlService::openSession},
        {"list_sessions", &ControlService::listSessions},
        {"run_command", &ControlService::runCommand},
        {"send_input", &ControlService::sendInput},
        {"read_screen", &ControlService::readScreen},
        {"close_session", &ControlService::closeSession},
        {"disconnect_client", &ControlService::disconnectClient},
        {"list_files", &ControlService::files},
        {"read_file", &ControlService::files},
        {"write_file", &ControlService::files},
        {"download_file", &ControlService::files},
        {"upload_file", &ControlService::files},
        {"make_directory", &ControlService::files},
        {"rename_path", &ControlService::files},
        {"delete_path", &ControlService::files},
        {"open_tunnel", &ControlService::openTunnel},
        {"list_tunnels", &ControlService::listTunnels},
        {"close_tunnel", &ControlService::closeTunnel},
        {"list_snippets", &ControlService::listSnippets},
        {"save_snippet", &ControlService::saveSnippet},
        {"search_history", &ControlService::searchHistory},
        {"search_audit", &ControlService::searchAudit},
        {"save_client", &ControlService::saveClient},
        {"delete_client", &ControlService::deleteClient},
    };
    return table;
}

const std::set<std::string>& ControlService::teamFreeTools()
{
    static const std::set<std::string> tools{"list_clients", "list_accounts", "list_sessions", "list_snippets", "list_tunnels"};
    return tools;
}

std::shared_ptr<core::TeamServices> ControlService::teamHub() const
{
    return std::dynamic_pointer_cast<core::TeamServices>(m_workspace->team);
}

void ControlService::teamCheck(const std::string& tool, const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const auto hub = MainQueue::call([&] { return teamHub(); });
    if (!hub || !hub->policy()->isManaged() || teamFreeTools().count(tool))
        return;
    core::TeamGate::Request request;
    request.agent = core::TeamNames::mcpAgent(str(args, core::ControlBridge::clientKey));
    request.source = "mcp";
    request.activity = core::ControlTools::activity(tool);
    // The gate's question blocks this call's thread only; the dialog itself runs on the main one.
    const core::TeamGate::Ask ask = [&](const std::string& title, const std::string& text) {
        return m_questions->teamAsk(title, text, &call);
    };
    if (tool == "run_command") {
        request.command = str(args, "command");
        hub->gate().authorize(request, ask, core::TeamGate::Use::Command);
    } else if (tool == "send_input") {
        request.command = str(args, "text").value_or("") + (flag(args, "press_enter") ? "\n" : "");
        hub->gate().authorize(request, ask, core::TeamGate::Use::Command);
    } else if (tool == "read_screen") {
        if (!hub->gate().screenAllowed())
            throw ControlError(core::TeamGate::screenRefusal());
        hub->gate().authorize(request, ask, core::TeamGate::Use::Context);
    } else if (tool == "open_session") {
        // A session is for commands: when the policy refuses every one, none is opened or asked.
        hub->gate().ensureCommandsCanRun(request);
    } else {
        hub->gate().ensureNotDenied(request);
    }
}

void ControlService::auditCall(const std::string& tool, const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    std::optional<std::string> target = str(args, "client");
    if (const auto id = str(args, "session"); id && !target) {
        const auto found = m_sessions.find(*id);
        target = found != m_sessions.end() ? found->second.label : *id;
    }
    if (!target)
        target = str(args, "tunnel");
    m_workspace->audit("ai", "mcp.tool", target,
                   data::JSONValue::obj({{"tool", data::JSONValue(tool)},
                                         {"agent", agentOf(call)}, {"program", programOf(call)},
                                         {"path", str(args, "path") ? std::optional<data::JSONValue>(*str(args, "path")) : std::nullopt},
                                         {"query", str(args, "query") ? std::optional<data::JSONValue>(*str(args, "query")) : std::nullopt}}));
}

void ControlService::teamScreenSent(const ai::JSONObject& args, size_t bytes)
{
    const auto hub = MainQueue::call([&] { return teamHub(); });
    if (!hub || !hub->policy()->isManaged())
        return;
    const std::string agent = core::TeamNames::mcpAgent(str(args, core::ControlBridge::clientKey));
    if (!hub->gate().logContext(agent, std::nullopt, static_cast<int64_t>(bytes)))
        throw ControlError("Your organisation requires terminal output sent to AI tools to be logged, and that couldn't be "
                           "done right now, so nothing was sent.");
}

void ControlService::teamClientAllowed(const data::ClientRow& client, std::string_view right)
{
    if (!m_workspace->team || !m_workspace->isTeamShared("client", client.id))
        return;
    if (!m_workspace->team->canUseShared("client", client.id, right))
        throw ControlError("Your organisation hasn't given you access to " + client.name + ".");
}

void ControlService::teamEvent(std::string_view kind, core::TeamAuditService::Fields fields)
{
    if (const auto hub = teamHub())
        hub->audit()->tryLog(kind, fields);
}

std::string ControlService::run(const std::string& tool, const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    // Looked up before the organisation's question: a call for a session that isn't there is
    // refused without asking the person anything.
    if (tool == "run_command" || tool == "send_input" || tool == "read_screen")
        MainQueue::call([&] { session(args); });
    try {
        teamCheck(tool, args, call);
    } catch (const ControlError& refusal) {
        // The organisation's refusal is in this computer's log too, whatever its own log took.
        MainQueue::call([&] {
            m_workspace->audit("ai", "mcp.deny", std::nullopt,
                           data::JSONValue::obj({{"tool", data::JSONValue(tool)},
                                                 {"agent", agentOf(call)}, {"program", programOf(call)},
                                                 {"team", data::JSONValue(true)},
                                                 {"refusal", data::JSONValue(refusal.message())}}));
        });
        throw;
    }
    const auto& table = handlers();
    const auto found = table.find(tool);
    if (found == table.end())
        throw ControlError("Ostrel has no tool called " + tool + ".");
    return (this->*found->second)(args, call);
}

std::string ControlService::listClients(const ai::JSONObject& args, const core::ToolCallInfo&)
{
    return MainQueue::call([&] { return core::ControlListing::clients(*m_workspace, str(args, "query")); });
}

std::string ControlService::listAccounts(const ai::JSONObject&, const core::ToolCallInfo&)
{
    return MainQueue::call([&] { return core::ControlListing::accounts(*m_workspace); });
}

std::string ControlService::listSnippets(const ai::JSONObject&, const core::ToolCallInfo&)
{
    return MainQueue::call([&] { return core::ControlListing::snippets(*m_workspace); });
}

std::vector<std::pair<std::string, std::string>> ControlService::runningTunnels() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, tunnel] : m_tunnels) {   // std::map: plain text order of the ids
        for (const auto& forward : tunnel.connection->forwards()->list()) {
            if (forward.id == tunnel.id && forward.isActive) {
                out.emplace_back(id, tunnel.text);
                break;
            }
        }
    }
    return out;
}

std::vector<std::array<uint8_t, 16>> ControlService::openTunnelForwards() const
{
    std::vector<std::array<uint8_t, 16>> ids;
    for (const auto& [id, tunnel] : m_tunnels)
        ids.push_back(tunnel.id);
    return ids;
}

std::vector<std::string> ControlService::openTunnelNames() const
{
    std::vector<std::string> names;
    for (const auto& [id, text] : runningTunnels())
        names.push_back(text);
    return names;
}

std::string ControlService::listTunnels(const ai::JSONObject&, const core::ToolCallInfo&)
{
    return MainQueue::call([&] {
        std::string out;
        for (const auto& [id, text] : runningTunnels())
            out += (out.empty() ? "" : "\n") + id + ": " + text;
        return out.empty() ? std::string("No tunnels are open.") : out;
    });
}

std::pair<data::ClientRow, std::shared_ptr<sessions::SshConnection>> ControlService::sshClient(
    const ai::JSONObject& args, const core::ToolCallInfo& call, std::string_view right)
{
    const data::ClientRow client = MainQueue::call([&] {
        data::ClientRow row = core::ControlListing::client(*m_workspace, str(args, "client"));
        if (row.protocol != "ssh" || row.settings().auth == "openssh")
            throw ControlError(row.name + " is not an SSH client Ostrel signs in to itself, so files and tunnels aren't "
                                          "available for it.");
        teamClientAllowed(row, right);
        return row;
    });
    allowClient(client, call);
    call.cancel.throwIfCancelled();
    const auto connections = MainQueue::call([&] {
        // Its files can plant a fake sudo prompt as well as a session can.
        m_aiClients.insert(client.id);
        const auto app = m_app.lock();
        return app ? app->connections : nullptr;
    });
    if (!connections)
        throw ControlError(std::string(core::ControlBridge::notRunning));
    // On this call's thread: it may connect, and ask the person through the queue meanwhile.
    const core::AiActor actor = connectingActor(call, m_queue);
    return {client, refusedInWords([&] {
                return connections->ssh(client, Questions::MayAsk, right == "tunnel" ? "tunnels" : "files", &actor);
            })};
}

std::string ControlService::openTunnel(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    auto [client, connection] = sshClient(args, call, "tunnel");
    const std::string kind = str(args, "kind").value_or("local");
    const data::TunnelSpec tunnel =
        core::Tunnels::parse(kind, std::to_string(whole(args, "listen_port")), str(args, "target").value_or(""));
    call.cancel.throwIfCancelled();
    const sessions::PortForwardInfo started = connection->forwards()->start(core::Tunnels::forward(tunnel));
    const std::string port = std::to_string(started.boundPort);
    const std::string target = tunnel.targetHost.value_or("") + ":" + std::to_string(tunnel.targetPort);
    const std::string text = tunnel.kind == "remote" ? "port " + port + " on " + client.name + " to " + target + " from this computer"
        : tunnel.kind == "dynamic"                   ? "SOCKS proxy on 127.0.0.1:" + port + " through " + client.name
                                                     : "127.0.0.1:" + port + " on this computer to " + target + " through " + client.name;
    // A forward started as its caller hung up listens for nobody: it stops again.
    return MainQueue::call([&] {
        return core::keepForCaller(
            call.cancel,
            [&] {
                const std::string id = "t" + std::to_string(m_nextTunnel++);
                m_tunnels[id] = Tunnel{client, connection, started.id, text};
                m_workspace->audit("ai", "mcp.tunnel", client.name,
                               data::JSONValue::obj({{"tunnel", data::JSONValue(text)}, {"protocol", data::JSONValue("ssh")},
                                                     {"agent", agentOf(call)}, {"program", programOf(call)}}));
                teamEvent("tunnel.open", {{"type", data::JSONValue(tunnel.kind)},
                                          {"local", data::JSONValue("127.0.0.1:" + port)},
                                          {"remote", tunnel.targetHost ? std::optional<data::JSONValue>(target) : std::nullopt}});
                // A loopback port shuts out other computers, not the other accounts of this one.
                return "Opened tunnel " + id + ": " + text + "."
                    + (tunnel.kind == "dynamic" ? " Any account on this computer can use this proxy while it runs, so close it "
                                                  "(close_tunnel) when you are done."
                                                : "");
            },
            [&] { connection->forwards()->stop(started.id); });
    });
}

std::string ControlService::files(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const std::string& tool = call.tool;
    const bool reads = tool == "list_files" || tool == "read_file" || tool == "download_file";
    auto [client, connection] = sshClient(args, call, reads ? "files.read" : "files.write");
    // A file system is kept per client while it runs over the very connection the gate gave.
    std::shared_ptr<core::RemoteFs> fs = MainQueue::call([&]() -> std::shared_ptr<core::RemoteFs> {
        const auto found = m_filesystems.find(client.id);
        if (found == m_filesystems.end())
            return nullptr;
        if (found->second.connection == connection && !connection->filesBroken())
            return found->second.fs;
        // Made over another connection, or over one a step left half done: never reused.
        MainQueue::post([old = found->second.fs] { old->close(); });
        m_filesystems.erase(found);
        return nullptr;
    });
    if (!fs) {
        fs = core::RemoteFs::open(client.name, connection, call.cancel);
        MainQueue::call([&] {
            core::keepForCaller(
                call.cancel, [&] { m_filesystems[client.id] = FileSystem{connection, fs}; },
                [&] { MainQueue::post([fs] { fs->close(); }); });
        });
    }
    const auto need = [&](std::string_view key) {
        const auto value = str(args, key);
        if (!value || platform::Text::trimWhitespace(*value).empty())
            throw ControlError(std::string(key) + " is missing.");
        return *value;
    };
    const auto note = [&](const std::string& did, const std::string& path, int64_t bytes = 0) {
        MainQueue::call([&] {
            m_workspace->audit("ai", "mcp.files", client.name,
                           data::JSONValue::obj({{"did", data::JSONValue(did)}, {"path", data::JSONValue(path)},
                                                 {"protocol", data::JSONValue("ssh")}, {"agent", agentOf(call)}, {"program", programOf(call)}}));
            if (did == "download" || did == "upload")
                teamEvent("file." + did, {{"path", data::JSONValue(path)},
                                          {"bytes", data::JSONValue(bytes)},
                                          {"remote", data::JSONValue(client.name)}});
        });
    };
    if (tool == "list_files") {
        const auto given = str(args, "path");
        const std::string path = given && !given->empty() ? *given : fs->home();
        return core::ControlText::head(core::ControlListing::files(fs->list(path), path), AnswerTail);
    }
    if (tool == "read_file") {
        const std::string path = need("path");
        note("read", path);
        // The saved secrets never go to the host, but a file there is masked all the same.
        const std::vector<std::string> secrets =
            MainQueue::call([&] { return core::AssistantSupport::savedSecrets(*m_workspace, client); });
        return core::ControlText::head(core::ControlElevation::hide(fs->readText(path), secrets), AnswerTail);
    }
    if (tool == "write_file") {
        const std::string path = need("path");
        const auto content = str(args, "content");
        if (!content)
            throw ControlError("content is missing.");
        call.cancel.throwIfCancelled();
        fs->writeText(path, *content);
        note("write", path);
        return "Wrote " + std::to_string(content->size()) + " bytes to " + path + " on " + client.name + ".";
    }
    if (tool == "make_directory") {
        const std::string path = need("path");
        call.cancel.throwIfCancelled();
        fs->createDirectory(path);
        note("mkdir", path);
        return "Made " + path + " on " + client.name + ".";
    }
    if (tool == "rename_path") {
        const std::string from = need("from");
        const std::string to = need("to");
        call.cancel.throwIfCancelled();
        fs->rename(from, to);
        note("rename", from);
        return "Renamed " + from + " to " + to + " on " + client.name + ".";
    }
    if (tool == "download_file" || tool == "upload_file") {
        const bool down = tool == "download_file";
        const std::string remotePath = need("remote_path");
        // This computer's file is judged first, links resolved; it is reached only through it.
        const auto local = core::AiLocalPath::judged(need("local_path"), down ? core::AiLocalPath::Use::Write
                                                                              : core::AiLocalPath::Use::Read);
        int64_t size = 0;
        std::shared_ptr<sessions::ByteSource> source;
        // The download is no more open than the host's file, as in the Files panel.
        std::optional<int64_t> mode;
        if (down) {
            const auto entry = fs->stat(remotePath);
            if (!entry || entry->isDirectory)
                throw ControlError(remotePath + " is not a file on " + client.name + ".");
            size = entry->size;
            if (!entry->isLink && (entry->permissions & 0777) != 0)
                mode = entry->permissions & 0777;
        }
        // A start-up place: asked every time, never remembered nor skipped, naming the file.
        if (const auto& does = local.startUp()) {
            if (down)
                m_questions->ask("Let an AI tool " + std::string(local.exists() ? "write over " : "write ") + local.path()
                                     + " on this computer?",
                                 "It asked to copy " + remotePath + " from " + client.name + " to " + local.shown() + ". "
                                     + *does + (local.exists() ? " What is there now would be replaced." : ""),
                                 "Write", core::ToolQuestions::Target{client.name, client.id},
                                 {.destructive = true, .secret = true}, &call);
            else
                m_questions->ask("Let an AI tool send " + local.path() + " to " + client.name + "?",
                                 "It asked to copy " + local.shown() + " from this computer to " + remotePath + " on "
                                     + client.name + ". " + *does,
                                 "Send", core::ToolQuestions::Target{client.name, client.id}, {.secret = true}, &call);
            call.cancel.throwIfCancelled();
        }
        if (down) {
            source = fs->openRead(remotePath, call.cancel);
        } else {
            size = local.size();
            source = local.openRead();
        }
        try {
            if (down)
                local.write(*source, size, call.cancel, mode);
            else
                fs->write(remotePath, *source, size, {}, call.cancel);
        } catch (...) {
            source->close();
            throw;
        }
        source->close();
        note(down ? "download" : "upload", remotePath, size);
        if (down)
            return "Downloaded " + remotePath + " (" + core::FilePaths::size(size) + ") to " + local.named() + ".";
        return "Uploaded " + local.named() + " (" + core::FilePaths::size(size) + ") to " + remotePath + " on " + client.name + ".";
    }
    // delete_path: asked every time, never remembered.
    const std::string path = need("path");
    const auto entry = fs->stat(path);
    if (!entry)
        throw ControlError(path + " doesn't exist on " + client.name + ".");
    m_questions->ask("Let an AI tool delete " + path + "?",
                     "On " + client.name + "." + (entry->isDirectory ? " It is a folder: everything in it would be deleted too." : "")
                         + " This can't be undone.",
                     "Delete", core::ToolQuestions::Target{client.name, client.id}, {.destructive = true}, &call);
    call.cancel.throwIfCancelled();
    fs->remove(*entry, call.cancel);
    note("delete", path);
    return "Deleted " + path + " on " + client.name + ".";
}

std::string ControlService::closeTunnel(const ai::JSONObject& args, const core::ToolCallInfo&)
{
    return MainQueue::call([&] {
        const auto id = str(args, "tunnel");
        const auto found = id ? m_tunnels.find(*id) : m_tunnels.end();
        if (found == m_tunnels.end())
            throw ControlError("No tunnel has that id. Use list_tunnels.");
        const Tunnel tunnel = found->second;
        m_tunnels.erase(found);
        tunnel.connection->forwards()->stop(tunnel.id);
        return "Closed " + tunnel.text + ".";
    });
}

void ControlService::allowClient(const data::ClientRow& client, const core::ToolCallInfo& call)
{
    const std::string message = client.protocol == "local"
        ? std::string(LocalShellQuestion)
        : MainQueue::call([&] { return core::ControlListing::clientMessage(client, data::Timestamp::now()); });
    m_questions->allow("client:" + client.id.description(), "Let an AI tool use " + client.name + "?", message,
                       core::ToolQuestions::Target{client.name, client.id}, &call);
}

std::string ControlService::protocolOf(const SessionTab& tab) const
{
    return tab.client ? tab.client->protocol : "local";
}

std::shared_ptr<SessionTab> ControlService::makeLocalTab(const std::string& name,
                                                          std::optional<std::map<std::string, std::string>> environment,
                                                          const std::string& tool)
{
    const auto app = m_app.lock();
    const auto model = app ? app->tabModel.lock() : nullptr;
    if (!model)
        throw ControlError("Ostrel's window isn't ready yet.");
    if (model->shells().empty())
        throw ControlError("No shell was found on this computer.");
    return model->makeLocal(model->shells().front(), name, {}, std::move(environment), std::nullopt, AsAdministrator::No,
                            fenceFor(tool));
}

AiFence ControlService::fenceFor(const std::string& tool)
{
    AiFence fence;
    // The shell's user namespace is noted before the shell runs: the git helper and the SSH
    // agent name the tool for every process in it, and ask the person first.
    fence.noted = [weak = weak_from_this(), tool](uint64_t userNamespace) {
        if (const auto self = weak.lock()) {
            std::lock_guard lock(self->m_fenceLock);
            self->m_fenced[userNamespace] = tool;
        }
    };
    const auto app = m_app.lock();
    if (const auto accounts = app ? app->services.accountsService : nullptr)
        fence.openings = {{accounts->agentSocketPath()}, {accounts->credentialSocketPath()}};
    return fence;
}

core::AccountsService::AiGate ControlService::aiGate()
{
    core::AccountsService::AiGate gate;
    gate.toolOf = [weak = weak_from_this()](const std::vector<uint64_t>& namespaces) -> std::optional<std::string> {
        const auto self = weak.lock();
        if (!self)
            return std::nullopt;
        std::lock_guard lock(self->m_fenceLock);
        for (const auto id : namespaces)
            if (const auto found = self->m_fenced.find(id); found != self->m_fenced.end())
                return found->second;
        return std::nullopt;
    };
    gate.ask = [weak = weak_from_this()](const core::AccountsService::AiUse& use, const platform::CancelToken& stopping) {
        const auto self = weak.lock();
        if (!self)
            return false;
        // Switched off, AI tools get nothing, and nobody is asked.
        const bool on = MainQueue::call([&] {
            const auto app = self->m_app.lock();
            return app && app->signedIn.get() && app->workspace.get() == self->m_workspace
                && core::ControlListing::enabled(*self->m_workspace);
        });
        if (!on)
            return false;
        const core::ToolCallInfo call(use.key.rfind("git:", 0) == 0 ? "git credential" : "ssh agent", use.tool, stopping,
                                      core::QuestionAsker{"shell\n" + use.tool, use.tool});
        try {
            self->m_questions->allowSecret(use.key, use.title, use.message, &call);
            return !stopping.isCancelled();
        } catch (const ControlError&) {
            return false;
        }
    };
    return gate;
}

bool ControlService::hadSessionOn(const data::Guid& client) const
{
    return m_aiClients.count(client) > 0;
}

void ControlService::switchChanged()
{
    const bool on = core::ControlListing::enabled(*m_workspace);
    const bool wasOn = std::exchange(m_switchedOn, on);
    if (on || !wasOn)
        return;
    closeEverything();
    // The no-prompts mode is an answer given ahead too: switched on again, tools are asked.
    try {
        core::ControlNoPrompt::disable(*m_workspace);
    } catch (const std::exception&) {
    }
}

std::string ControlService::openSession(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const auto client = str(args, "client");
    const auto account = str(args, "account");
    const bool local = flag(args, "local");
    MainQueue::call([&] {
        const auto app = m_app.lock();
        if (!app || !app->tabModel.lock())
            throw ControlError("Ostrel's window isn't ready yet.");
    });
    if (int(client.has_value()) + int(account.has_value()) + int(local) != 1)
        throw ControlError("Give exactly one of client, account or local.");

    std::string name, label;
    std::vector<std::string> secrets;
    std::function<std::shared_ptr<SessionTab>()> makeTab;
    if (client) {
        const data::ClientRow row = MainQueue::call([&] {
            data::ClientRow found = core::ControlListing::client(*m_workspace, client);
            teamClientAllowed(found, "connect");
            return found;
        });
        const bool shellHere = row.protocol == "local";
        if (shellHere)
            refuseUnfencedShell();
        allowClient(row, call);
        name = label = row.name;
        // Every secret saved with the client is masked in everything read back, though Ostrel
        // never gives one to the host's programs: a copy may sit in a file there.
        secrets = MainQueue::call([&] { return core::AssistantSupport::savedSecrets(*m_workspace, row); });
        // The sign-in's username and password are asked here, on the call's thread; the tab's
        // connect asks the rest (the host key, the server's questions) through the queue.
        const core::AiActor actor = connectingActor(call, m_queue);
        if (const auto connections = MainQueue::call([&] {
                const auto app = m_app.lock();
                return app ? app->connections : nullptr;
            }))
            refusedInWords([&] { connections->askAhead(row, actor); });
        call.cancel.throwIfCancelled();
        makeTab = [this, row, shellHere, actor, tool = toolName(call)] {
            const auto app = m_app.lock();
            const auto model = app ? app->tabModel.lock() : nullptr;
            if (!model || !app->connections)
                throw ControlError("Ostrel's window isn't ready yet.");
            return model->make(row, app->connections, &actor, shellHere ? std::optional(fenceFor(tool)) : std::nullopt);
        };
    } else if (account) {
        struct Login {
            data::AccountRow row;
            std::map<std::string, std::string> environment;
            std::vector<std::string> secrets;
        };
        const Login login = MainQueue::call([&] {
            const data::AccountRow row = core::ControlListing::account(*m_workspace, account);
            const auto secret = m_workspace->accountSecret(row);
            return Login{row, core::AccountChecks::environment(row, secret), core::AccountChecks::secretValues(row, secret)};
        });
        const data::AccountRow& row = login.row;
        refuseUnfencedShell();
        if (login.environment.empty())
            throw ControlError(row.label + " has no values to put in a shell on this computer (its secrets may not be in "
                                           "this computer's vault).");
        const auto badge = row.mode ? data::ServiceCatalog::modeLabel(*row.mode) : std::nullopt;
        const std::string title = badge ? "Let an AI tool use the " + platform::Text::uppercased(*badge) + " "
                                              + data::ServiceCatalog::nameOf(row.service) + " login (" + row.label + ")?"
                                        : "Let an AI tool use the " + row.label + " login?";
        const std::string message = "It asked for a shell on this computer signed in as " + row.label + " (" + row.service
            + (badge ? ", " + platform::Text::uppercased(*badge) + " mode" : std::string())
            + "). Commands it runs there act as that account. Ostrel keeps the secret out of what it reads back, but a "
              "command running in that shell can still use it.";
        m_questions->allow("account:" + row.id.description(), title, message, core::ToolQuestions::Target{row.label, {}}, &call);
        call.cancel.throwIfCancelled();
        MainQueue::call([&] {
            m_workspace->audit("credential", "credential.use", row.label, actorOf(call).detail());
        });
        name = label = row.label;
        secrets = login.secrets;
        makeTab = [this, name, environment = login.environment, tool = toolName(call)] {
            return makeLocalTab(name, environment, tool);
        };
    } else {
        refuseUnfencedShell();
        m_questions->allow("local", "Let an AI tool open a shell on this computer?", std::string(LocalShellQuestion),
                           std::nullopt, &call);
        name = "This computer";
        label = "this computer";
        makeTab = [this, name, tool = toolName(call)] { return makeLocalTab(name, std::nullopt, tool); };
    }
    call.cancel.throwIfCancelled();

    // The tab is made and shown on the main thread, then the connection is awaited here.
    auto output = std::make_shared<SessionOutput>();
    const std::shared_ptr<SessionTab> tab = MainQueue::call([&] {
        auto made = makeTab();
        if (made->clientId)
            m_aiClients.insert(*made->clientId);
        made->customTitle.set(name + " \u00b7 AI");
        // The AI tool types at this shell, and could make it show a sudo prompt of its own.
        made->sudoActive = nullptr;
        // The tab's connect and close are the AI tool's doing, and its entries say so.
        const core::AiActor actor = actorOf(call);
        if (auto own = made->onAudit)
            made->onAudit = [own, actor](const std::string& event, const data::JSONValue& detail) {
                own(event, byTheTool(detail, actor));
            };
        if (made->onConnected && made->client && made->client->protocol != "local")
            made->onConnected = [weak = m_app, client = *made->client, actor] {
                const auto app = weak.lock();
                if (app && app->connections)
                    app->connections->connected(client, &actor);
            };
        const std::weak_ptr<SessionOutput> weakOutput = output;
        made->rawOutput.push_back([weakOutput](const std::string& text) {
            if (const auto out = weakOutput.lock())
                out->append(text);
        });
        made->stateChanged.push_back([weakOutput, weakTab = std::weak_ptr<SessionTab>(made)] {
            const auto out = weakOutput.lock();
            const auto shown = weakTab.lock();
            if (out && (!shown || shown->ended.get()))
                out->end();
            else if (out)
                out->stateChanged();
        });
        made->closed.push_back([weakOutput] {
            if (const auto out = weakOutput.lock())
                out->end();
        });
        const auto app = m_app.lock();
        app->tabModel.lock()->add(made);
        app->page.set(std::nullopt);
        return made;
    });

    const auto deadline = platform::Clock::now() + ConnectWait;
    bool up = false;
    for (;;) {
        // Taken before the look, so a change while looking ends the wait below at once.
        const uint64_t seen = output->changes();
        const auto state = MainQueue::call([&] { return std::pair(connected(*tab), tab->ended.get().has_value()); });
        if (state.first) {
            up = true;
            break;
        }
        if (state.second || platform::Clock::now() >= deadline || call.cancel.isCancelled())
            break;
        // Woken by the tab's state changes, its output and its end.
        output->waitForChange(seen, deadline, call.cancel);
    }
    if (!up || call.cancel.isCancelled()) {
        // Nothing half made is left behind: a tab no tool can reach is closed.
        const std::string reason = MainQueue::call([&] {
            const auto status = tab->status.get();
            const auto app = m_app.lock();
            if (const auto model = app ? app->tabModel.lock() : nullptr)
                model->close(tab);
            return status && !status->text.empty() ? status->text : std::string("It didn't connect in time.");
        });
        call.cancel.throwIfCancelled();
        throw ControlError("Couldn't open a session to " + label + ". " + reason);
    }

    // Lets the shell draw its prompt before the first command is typed.
    call.cancel.waitFor(SettleAfterConnect);
    // Kept only for a caller still there; one that hung up meanwhile leaves no tab behind.
    const auto [id, protocol] = MainQueue::call([&] {
        return core::keepForCaller(
            call.cancel,
            [&] {
                const std::string made = "s" + std::to_string(m_nextSession++);
                m_sessions[made] = Session{made, tab, label, secrets, output, false};
                const std::string kind = protocolOf(*tab);
                m_workspace->audit("ai", "mcp.session", label,
                               data::JSONValue::obj({{"protocol", data::JSONValue(kind)},
                                                     {"agent", agentOf(call)}, {"program", programOf(call)},
                                                     {"shell", tab->shellKind ? std::optional<data::JSONValue>(*tab->shellKind) : std::nullopt}}));
                return std::pair(made, kind);
            },
            [&] {
                const auto app = m_app.lock();
                if (const auto model = app ? app->tabModel.lock() : nullptr)
                    model->close(tab);
            });
    });
    return "Opened session " + id + " to " + label + " (" + protocol + "). The person can see it in a Ostrel tab.";
}

void ControlService::prune()
{
    std::vector<std::array<uint8_t, 16>> alive;
    const auto app = m_app.lock();
    if (const auto model = app ? app->tabModel.lock() : nullptr) {
        for (const auto& pane : model->allPanes())
            alive.push_back(pane->id);
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (std::find(alive.begin(), alive.end(), it->second.tab->id) == alive.end())
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

ControlService::Session& ControlService::session(const ai::JSONObject& args)
{
    prune();
    const auto id = str(args, "session");
    const auto found = id ? m_sessions.find(*id) : m_sessions.end();
    if (found == m_sessions.end())
        throw ControlError(std::string(NoSession));
    return found->second;
}

void ControlService::close(const std::string& id)
{
    const auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return;
    const auto tab = found->second.tab;
    m_sessions.erase(found);
    const auto app = m_app.lock();
    if (const auto model = app ? app->tabModel.lock() : nullptr)
        model->close(tab);
}

std::string ControlService::listSessions(const ai::JSONObject&, const core::ToolCallInfo&)
{
    return MainQueue::call([&] {
        prune();
        if (m_sessions.empty())
            return std::string("You have no sessions open.");
        std::string out;
        for (const auto& [id, entry] : m_sessions)   // std::map: plain text order of the ids
            out += (out.empty() ? "" : "\n") + id + ": " + entry.label + " (" + protocolOf(*entry.tab) + "), "
                + (connected(*entry.tab) ? "connected" : "ended");
        return out;
    });
}

std::string ControlService::readScreen(const ai::JSONObject& args, const core::ToolCallInfo&)
{
    const std::string text = MainQueue::call([&] {
        Session& entry = session(args);
        int64_t lines = whole(args, "lines");
        lines = lines <= 0 ? 60 : std::min<int64_t>(lines, 400);
        const std::string shown = recentText(*entry.tab, lines);
        return shown.empty() ? std::string("(the screen is empty)") : core::ControlElevation::hide(shown, entry.secrets);
    });
    teamScreenSent(args, text.size());
    return text;
}

std::string ControlService::closeSession(const ai::JSONObject& args, const core::ToolCallInfo&)
{
    return MainQueue::call([&] {
        Session& entry = session(args);
        const std::string label = entry.label;
        close(entry.id);
        return "Closed " + label + ".";
    });
}

std::string ControlService::disconnectClient(const ai::JSONObject& args, const core::ToolCallInfo&)
{
    return MainQueue::call([&] {
        const data::ClientRow client = core::ControlListing::client(*m_workspace, str(args, "client"));
        if (const auto found = m_filesystems.find(client.id); found != m_filesystems.end()) {
            const auto fs = found->second.fs;
            m_filesystems.erase(found);
            MainQueue::post([fs] { fs->close(); });
        }
        for (auto it = m_tunnels.begin(); it != m_tunnels.end();) {
            if (it->second.client.id == client.id) {
                it->second.connection->forwards()->stop(it->second.id);
                it = m_tunnels.erase(it);
            } else {
                ++it;
            }
        }
        // Tabs keep their own connections; only the background one goes.
        const auto app = m_app.lock();
        if (app && app->connections)
            app->connections->close(client.id);
        return "Disconnected from " + client.name + ".";
    });
}

std::string ControlService::searchHistory(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    m_questions->allow("history", "Let an AI tool read your command history?",
                       "It asked to search the commands you ran in Ostrel. Commands can contain things you typed on a "
                       "command line.",
                       std::nullopt, &call);
    int64_t limit = whole(args, "limit");
    if (limit == 0)
        limit = 50;
    return MainQueue::call([&] { return core::ControlListing::history(*m_workspace, str(args, "query"), limit); });
}

std::string ControlService::searchAudit(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    namespace audit = core::ControlAudit;
    if (!MainQueue::call([&] { return audit::enabled(*m_workspace); }))
        throw ControlError(std::string(audit::switchedOff));
    // The arguments are read against the saved clients, and refused, before the person is
    // asked; the log is copied on the main thread and searched here, so a slow pattern never
    // holds the window.
    core::AuditQuery query = MainQueue::call([&] { return audit::parse(*m_workspace, args); });
    m_questions->allow(std::string(audit::questionKey), std::string(audit::questionTitle),
                       std::string(audit::questionMessage), std::nullopt, &call);
    call.cancel.throwIfCancelled();
    auto entries = MainQueue::call([&] { return m_workspace->auditEntries(); });
    const audit::Result result =
        audit::search(std::move(query), args, entries, data::Timestamp::now(), platform::TimeZone::current());
    call.cancel.throwIfCancelled();
    data::JSONValue::Array used;
    for (const auto& name : audit::usedFilters(args))
        used.push_back(data::JSONValue(name));
    MainQueue::call([&] {
        m_workspace->audit("ai", "mcp.audit", std::nullopt,
                       data::JSONValue::obj({{"matches", data::JSONValue(result.matched)},
                                             {"agent", agentOf(call)}, {"program", programOf(call)},
                                             {"filters", data::JSONValue(std::move(used))}}));
    });
    return result.text;
}

std::string ControlService::deleteClient(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const data::ClientRow client = MainQueue::call([&] { return core::ControlListing::client(*m_workspace, str(args, "client")); });
    m_questions->ask("Let an AI tool delete " + client.name + "?",
                     "The client and its saved password or key would be removed from your vault. This can't be undone.",
                     "Delete", core::ToolQuestions::Target{client.name, client.id}, {.destructive = true}, &call);
    call.cancel.throwIfCancelled();
    MainQueue::call([&] { m_workspace->deleteClient(client, actorOf(call)); });
    return "Deleted " + client.name + ".";
}

std::string ControlService::saveSnippet(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const auto plan = MainQueue::call([&] { return core::ControlEdits::checkSnippet(*m_workspace, args); });
    m_questions->allow(std::string(core::ControlEdits::questionKey), std::string(core::ControlEdits::questionTitle),
                       std::string(core::ControlEdits::questionMessage), std::nullopt, &call);
    call.cancel.throwIfCancelled();
    return MainQueue::call([&] { return core::ControlEdits::saveSnippet(*m_workspace, plan, actorOf(call)); });
}

std::string ControlService::saveClient(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const auto plan = MainQueue::call([&] { return core::ControlEdits::checkClient(*m_workspace, args); });
    m_questions->allow(std::string(core::ControlEdits::questionKey), std::string(core::ControlEdits::questionTitle),
                       std::string(core::ControlEdits::questionMessage), std::nullopt, &call);
    call.cancel.throwIfCancelled();
    const auto saved = MainQueue::call([&] { return core::ControlEdits::saveClient(*m_workspace, plan, actorOf(call)); });
    // What the person allowed for the client before it changed does not carry over.
    if (plan.existing)
        m_questions->forget("client:" + plan.existing->id.description());
    return saved.text;
}

std::string ControlService::sendInput(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    return MainQueue::call([&] {
        Session& entry = session(args);
        if (!connected(*entry.tab))
            throw ControlError(std::string(SessionEnded));
        const std::string text = str(args, "text").value_or("");
        const bool press = flag(args, "press_enter");
        if (text.empty() && !press)
            throw ControlError("There is nothing to type.");
        m_workspace->audit("ai", "mcp.input", entry.label,
                       data::JSONValue::obj({{"length", data::JSONValue(static_cast<int64_t>(platform::Text::graphemeCount(text)))},
                                             {"agent", agentOf(call)}, {"program", programOf(call)},
                                             {"protocol", data::JSONValue(protocolOf(*entry.tab))},
                                             {"shell", entry.tab->shellKind ? std::optional<data::JSONValue>(*entry.tab->shellKind) : std::nullopt}}));
        entry.tab->send(text + (press ? "\r" : ""));
        return std::string("Typed. Use read_screen to see what happened.");
    });
}

namespace {

constexpr std::string_view ElevationOff =
    "Elevation is off for this client; the person can turn it on in its settings (Edit client > AI tools: sudo). Without "
    "it, run the command as the signed-in user.";

} // namespace

std::string ControlService::elevation(const std::string& sessionId)
{
    return MainQueue::call([&] {
        const auto found = m_sessions.find(sessionId);
        if (found == m_sessions.end())
            throw ControlError(std::string(NoSession));
        const Session& entry = found->second;
        // The saved client as it is now: a setting changed since the tab opened counts.
        std::optional<data::ClientRow> saved;
        if (entry.tab->client && entry.tab->client->protocol == "ssh") {
            for (const auto& row : m_workspace->clients())
                if (row.id == entry.tab->client->id)
                    saved = row;
        }
        if (!saved || !core::ControlElevation::isActive(saved->settings(), data::Timestamp::now()))
            throw ControlError(std::string(ElevationOff));
        return saved->username.value_or("");
    });
}

void ControlService::noteElevated(const std::string& sessionId, const std::string& command, bool refused,
                                  const core::ToolCallInfo& call)
{
    MainQueue::call([&] {
        const auto found = m_sessions.find(sessionId);
        if (found == m_sessions.end())
            return;
        m_workspace->audit("ai", "mcp.elevate", found->second.label,
                           data::JSONValue::obj({{"ok", data::JSONValue(!refused)}, {"agent", agentOf(call)}, {"program", programOf(call)}}));
        if (refused) {
            const std::string shown = platform::Text::prefixGraphemes(
                core::ControlElevation::hide(platform::Text::trimWhitespaceAndNewlines(command), found->second.secrets), 200);
            found->second.tab->writeNotice("An AI tool's command was not run as root, since sudo wants a password for it and "
                                           "Ostrel never gives AI tools the saved password: " + shown);
        }
    });
}

std::string ControlService::runCommand(const ai::JSONObject& args, const core::ToolCallInfo& call)
{
    const std::string command = str(args, "command").value_or("");
    const int64_t asked = whole(args, "timeout_seconds");
    const int64_t limit = asked == 0 ? 60 : std::clamp<int64_t>(asked, 1, 600);
    const std::string nonce = core::ControlCommand::nonce();
    const bool elevated = flag(args, "elevated");

    struct Started {
        std::string id;
        std::shared_ptr<SessionOutput> output;
        std::shared_ptr<SessionTab> tab;
    };
    const Started started = MainQueue::call([&] {
        Session& entry = session(args);
        if (!connected(*entry.tab))
            throw ControlError(std::string(SessionEnded));
        if (!entry.tab->tracksCommands())
            throw ControlError("run_command needs a shell, and this is a " + protocolOf(*entry.tab)
                               + " session. Use send_input and read_screen.");
        core::ControlCommand::check(command);
        // One command at a time: a second one would clear the first one's output under it.
        if (entry.commandRunning)
            throw ControlError("Another command is still running in that session. Use read_screen to watch it, or "
                               "send_input to answer or stop it.");
        call.cancel.throwIfCancelled();
        m_workspace->audit("ai", "mcp.run", entry.label,
                       data::JSONValue::obj({{"command", data::JSONValue(platform::Text::prefixGraphemes(
                                                            core::ControlElevation::hide(command, entry.secrets), 300))},
                                             {"agent", agentOf(call)}, {"program", programOf(call)},
                                             {"protocol", data::JSONValue(protocolOf(*entry.tab))},
                                             {"shell", entry.tab->shellKind ? std::optional<data::JSONValue>(*entry.tab->shellKind) : std::nullopt}}));
        entry.commandRunning = true;
        return Started{entry.id, entry.output, entry.tab};
    });
    struct Release {
        ControlService* self;
        std::string id;
        ~Release()
        {
            try {
                MainQueue::call([&] {
                    if (const auto found = self->m_sessions.find(id); found != self->m_sessions.end())
                        found->second.commandRunning = false;
                });
            } catch (...) {
            }
        }
    } release{this, started.id};

    const std::string user = elevated ? elevation(started.id) : std::string();
    const std::string typed = elevated ? core::ControlElevation::wrap(command) : command;
    const std::vector<std::string> secrets = MainQueue::call([&] {
        const auto found = m_sessions.find(started.id);
        if (found == m_sessions.end())
            throw ControlError(std::string(NoSession));
        started.output->clear();
        started.tab->send(core::ControlCommand::line(typed, nonce) + "\r");
        return found->second.secrets;
    });

    // The marker is awaited on this thread: woken by each new output, the search resumes a
    // little before where the last pass ended, so a marker split across two batches is found.
    const std::string marker = "\x1b]1337;OstrelDone=" + nonce + ";";
    const auto deadline = platform::Clock::now() + std::chrono::seconds(limit);
    size_t searched = 0;
    std::optional<std::string> outcome;
    for (;;) {
        const auto seen = started.output->snapshot();
        if (searched > seen.text.size())
            searched = 0;      // cut back past its bound meanwhile
        const size_t from = searched > marker.size() ? searched - marker.size() : 0;
        if (seen.text.find(marker, from) != std::string::npos) {
            if (const auto done = core::ControlCommand::finished(seen.text, nonce)) {
                if (elevated) {
                    const auto refusal = core::ControlElevation::refusal(done->output, done->exitCode, user);
                    noteElevated(started.id, command, refusal.has_value(), call);
                    if (refusal)
                        throw ControlError(*refusal);
                }
                const std::string output = core::ControlText::tail(core::ControlElevation::hide(done->output, secrets), AnswerTail);
                outcome = "exit code " + std::to_string(done->exitCode) + "\n" + (output.empty() ? "(no output)" : output);
                break;
            }
        }
        searched = seen.text.size();
        const std::string partial = core::ControlText::tail(
            core::ControlElevation::hide(core::ControlCommand::output(seen.text, nonce), secrets), AnswerTail);
        if (platform::Clock::now() >= deadline) {
            outcome = "Still running after " + std::to_string(limit)
                + " seconds. It was not stopped: read_screen shows it, send_input with \\u0003 stops it.\n" + partial;
            break;
        }
        if (seen.ended) {
            outcome = "The session ended while the command ran.\n" + partial;
            break;
        }
        if (call.cancel.isCancelled())
            break;
        started.output->waitForMore(seen.text.size(), deadline, call.cancel);
    }
    call.cancel.throwIfCancelled();
    return *outcome;
}

void ControlService::closeEverything()
{
    const auto app = m_app.lock();
    const auto model = app ? app->tabModel.lock() : nullptr;
    for (auto& [id, entry] : m_sessions) {
        if (model)
            model->close(entry.tab);
        else
            entry.tab->close();
    }
    m_sessions.clear();
    // What went through them ends too: a connection left open would outlive the switch.
    for (auto& [id, tunnel] : m_tunnels)
        tunnel.connection->forwards()->stop(tunnel.id, sessions::SshPortForwards::Carried::End);
    m_tunnels.clear();
    for (auto& [id, kept] : m_filesystems)
        MainQueue::post([fs = kept.fs] { fs->close(); });
    m_filesystems.clear();
    m_questions->reset();
}

std::vector<std::string> ControlService::openSessionNames()
{
    prune();
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const auto& [id, entry] : m_sessions)
        ordered.emplace_back(id, entry.label);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    std::vector<std::string> names;
    for (const auto& [id, label] : ordered)
        names.push_back(label);
    return names;
}

} // namespace ostrel::app
