#include "Ostrel/Connections/Connections.h"

#include "OstrelAppCore/Workspace/Workspace.h"

#include "Ostrel/Tabs/SshRemoteShell.h"

#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelAppCore/Terminal/ShellIntegration.h"

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include "OstrelSessions/Local/LocalShellSession.h"
#include "OstrelSessions/Local/LocalShells.h"
#include "OstrelSessions/Stream/RawTcpSession.h"
#include "OstrelSessions/Serial/SerialSession.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshErrors.h"
#include "OstrelSessions/Ssh/SshSession.h"
#include "OstrelSessions/Stream/TelnetSession.h"

#include <algorithm>
#include <chrono>

namespace ostrel::app {

using sessions::SessionError;
using sessions::SshConnectError;
using sessions::SshFailureKind;
using sessions::TerminalSession;

namespace {

bool isBlank(const std::optional<std::string>& text)
{
    return !text || platform::Text::trimWhitespace(*text).empty();
}

// A value ssh could take for an option, or that splits into more than one word.
// A host or user name goes to ssh after "--", but ssh hands it on to a ProxyCommand's "%h"
// or "%r", which a shell reads: so it may not begin with "-" nor hold white space, control or
// invisible characters (platform::Text::isHidden) or what a shell treats specially.
bool unsafeForSsh(std::string_view value)
{
    if (!value.empty() && value.front() == '-')
        return true;
    if (value.find_first_of(";&|$`\\\"'<>()*?[]{}!#~^") != std::string_view::npos)
        return true;
    if (platform::Text::hasHidden(value))
        return true;
    for (const char32_t c : platform::Unicode::scalars(value)) {
        const bool space = c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029
                           || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
        if (c <= 0x20 || (c >= 0x7F && c <= 0xA0) || space)
            return true;
    }
    return false;
}

template <class Enum, size_t N>
Enum firstNamed(const std::array<Enum, N>& all, const std::string& name, Enum fallback)
{
    for (const Enum value : all) {
        if (platform::Text::equalsCaseInsensitive(sessions::toString(value), name))
            return value;
    }
    return fallback;
}

// A tab's shell on a connection of its own, whose connect is abandoned when the person
// cancels a sign-in question.
class LaunchedSshSession : public sessions::SshSession {
public:
    explicit LaunchedSshSession(SshLaunch launch)
        : SshSession(sessions::SshConnection::create(std::move(launch.options)), Connection::Owned),
          m_abandon(std::move(launch.abandon))
    {
    }
    void connect(const platform::CancelToken&) override { SshSession::connect(m_abandon->token()); }

private:
    std::shared_ptr<platform::CancelSource> m_abandon;
};

} // namespace

std::shared_ptr<Connections> Connections::create(std::shared_ptr<LaunchWorkspace> workspace)
{
    return std::make_shared<Connections>(Private{}, std::move(workspace));
}

Connections::Connections(Private, std::shared_ptr<LaunchWorkspace> workspace)
    : shells([] { return sessions::LocalShells::discover(); }), m_workspace(std::move(workspace))
{
}

Connections::~Connections() = default;

void Connections::refuseMadeUp(const data::ClientRow& client) const
{
    // Before any prompt, secret read, name lookup or connect. By address, not by client: a
    // copy of a made-up client (Duplicate) names the same made-up host.
    const auto isMadeUp = [this](const data::ClientRow& row) {
        return std::any_of(madeUp.begin(), madeUp.end(), [&](const data::ClientRow& seeded) {
            return seeded.protocol == row.protocol && seeded.host == row.host && seeded.port == row.port;
        });
    };
    if (madeUp.empty())
        return;
    std::optional<data::ClientRow> hop = client;
    for (int depth = 0; hop && depth < MaxDepth; ++depth) {
        if (isMadeUp(*hop))
            throw SessionError(demoRefusal);
        const auto jump = hop->protocol == "ssh" ? hop->settings().jumpClientId : std::nullopt;
        hop = jump && m_workspace ? m_workspace->client(*jump) : std::nullopt;
    }
}

std::shared_ptr<TerminalSession> Connections::terminal(const data::ClientRow& client, int64_t columns, int64_t rows,
                                                       const core::AiActor* by)
{
    const std::string& protocol = client.protocol;
    if (protocol == "local")
        return localShell(client, columns, rows);
    refuseMadeUp(client);
    if (protocol == "ssh") {
        if (client.settings().auth == "openssh")
            return systemSsh(client, columns, rows);
        SshLaunch launch = sshOptions(client, columns, rows, Questions::MayAsk, by);
        if (sshShell)
            return sshShell(std::move(launch));
        return std::make_shared<LaunchedSshSession>(std::move(launch));
    }
    if (protocol == "telnet" || protocol == "raw") {
        if (!client.host || client.host->empty())
            throw SessionError("This client has no host set.");
        if (platform::Text::hasHidden(*client.host))
            throw SessionError("The host name of this client holds invisible or control characters. Edit it and type "
                               "it again.");
        const int64_t port = client.port.value_or(23);
        if (protocol == "raw")
            return std::make_shared<sessions::RawTcpSession>(sessions::RawTcpOptions{*client.host, port});
        sessions::TelnetOptions options;
        options.host = *client.host;
        options.port = port;
        options.columns = columns;
        options.rows = rows;
        return std::make_shared<sessions::TelnetSession>(options);
    }
    if (protocol == "serial")
        return serial(client);
    throw SessionError("Ostrel doesn't know how to connect with '" + protocol + "'.");
}

std::shared_ptr<TerminalSession> Connections::localShell(const data::ClientRow& client, int64_t columns, int64_t rows)
{
    const auto found = shells ? shells() : std::vector<sessions::LocalShellProfile>{};
    if (found.empty())
        throw SessionError("No shell was found on this computer.");
    const data::ClientOptions settings = client.settings();
    const sessions::LocalShellProfile* profile = &found.front();
    for (const auto& shell : found) {
        if (settings.localProfile && shell.name == *settings.localProfile) {
            profile = &shell;
            break;
        }
    }
    sessions::LocalShellOptions options = profile->options(columns, rows, std::nullopt);
    if (settings.localArgs && !platform::Text::trimWhitespace(*settings.localArgs).empty()) {
        std::string_view rest = *settings.localArgs;
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            const std::string_view piece = rest.substr(0, space);
            if (!piece.empty())
                options.arguments.emplace_back(piece);
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
    }
    if (auto environment = core::SessionEnv::take(settings.envKey))
        options.environment = std::move(*environment);
    return std::make_shared<sessions::LocalShellSession>(std::move(options));
}

std::vector<std::string> Connections::systemSshArguments(const data::ClientRow& client) const
{
    if (!client.host || client.host->empty())
        throw SshConnectError(SshFailureKind::Protocol, "This client has no host set.");
    const data::ClientOptions settings = client.settings();
    const auto refuse = [](std::string_view what) {
        return SshConnectError(SshFailureKind::Protocol,
                               "The " + std::string(what)
                                   + " of this client can't be given to ssh: it begins with \"-\" or holds "
                                     "spaces, control or invisible characters or characters a shell treats specially.");
    };
    std::vector<std::string> arguments;
    if (client.port && *client.port != 22) {
        arguments.push_back("-p");
        arguments.push_back(std::to_string(*client.port));
    }
    if (settings.keepalive > 0) {
        arguments.push_back("-o");
        arguments.push_back("ServerAliveInterval=" + std::to_string(settings.keepalive));
    }
    if (settings.jumpClientId) {
        const auto jump = m_workspace ? m_workspace->client(*settings.jumpClientId) : std::nullopt;
        if (jump && jump->host) {
            const std::string user = jump->username.value_or("");
            if (unsafeForSsh(*jump->host) || jump->host->empty() || (!user.empty() && unsafeForSsh(user)))
                throw refuse("jump host");
            std::string destination = user.empty() ? *jump->host : user + "@" + *jump->host;
            if (jump->port && *jump->port != 22)
                destination += ":" + std::to_string(*jump->port);
            arguments.push_back("-J");
            arguments.push_back(destination);
        }
    }
    const std::string user = client.username.value_or("");
    if (unsafeForSsh(*client.host))
        throw refuse("host");
    if (!user.empty() && unsafeForSsh(user))
        throw refuse("username");
    arguments.push_back("--");
    arguments.push_back(user.empty() ? *client.host : user + "@" + *client.host);
    return arguments;
}

std::shared_ptr<TerminalSession> Connections::systemSsh(const data::ClientRow& client, int64_t columns, int64_t rows)
{
    sessions::LocalShellOptions options;
    options.executable = sshProgram;
    options.arguments = systemSshArguments(client);
    options.loginShell = false;
    options.columns = columns;
    options.rows = rows;
    return std::make_shared<sessions::LocalShellSession>(std::move(options));
}

std::shared_ptr<TerminalSession> Connections::serial(const data::ClientRow& client)
{
    const data::ClientOptions settings = client.settings();
    if (isBlank(settings.serialPort))
        throw SessionError("This client has no serial port set. Edit it and choose the port (such as /dev/ttyUSB0).");
    sessions::SerialOptions options;
    options.portName = platform::Text::trimWhitespace(*settings.serialPort);
    options.baudRate = settings.baud;
    options.dataBits = settings.dataBits;
    options.parity = firstNamed(sessions::AllSerialParities, settings.parity, sessions::SerialParity::None);
    options.stopBits = settings.stopBits == "2"     ? sessions::SerialStopBits::Two
                     : settings.stopBits == "1.5" ? sessions::SerialStopBits::OnePointFive
                                                  : sessions::SerialStopBits::One;
    options.flowControl =
        firstNamed(sessions::AllSerialFlowControls, settings.flowControl, sessions::SerialFlowControl::None);
    return std::make_shared<sessions::SerialSession>(std::move(options));
}

std::shared_ptr<RemoteShell> Connections::remoteShell(const std::shared_ptr<TerminalSession>& session)
{
    return remoteShellOf(session);
}

void Connections::connected(const data::ClientRow& client)
{
    connected(client, nullptr);
}

void Connections::connected(const data::ClientRow& client, const core::AiActor* by)
{
    if (!m_workspace)
        return;
    std::optional<data::JSONValue> user;
    if (client.username && !client.username->empty())
        user = *client.username;
    data::JSONValue detail =
        data::JSONValue::obj({{"protocol", client.protocol}, {"address", client.address()}, {"user", user}});
    if (by) {
        const data::JSONValue marks = by->detail();
        for (const auto& member : marks.objectValue()->members)
            detail.objectValue()->set(member.key, member.value);
    }
    m_workspace->audit("session", "session.connect", client.name, std::move(detail));
}

std::string Connections::explain(const std::exception& error)
{
    const bool cancelled = dynamic_cast<const CancelledError*>(&error) != nullptr;
    if (!cancelled) {
        core::ErrorReports::log(core::ErrorReports::describe(error, core::ErrorReports::currentSymbols()),
                                std::chrono::system_clock::now(), 0);
    }
    if (const auto* ssh = dynamic_cast<const SshConnectError*>(&error); ssh && ssh->jumpHost()) {
        const std::string& hop = *ssh->jumpHost();
        switch (ssh->kind()) {
        case SshFailureKind::Network: return "Couldn't reach the jump host " + hop + ": " + ssh->detail();
        case SshFailureKind::Timeout: return "The jump host " + hop + " didn't answer in time.";
        case SshFailureKind::HostKeyRejected:
            return "Not connected: the host key of the jump host " + hop + " was not trusted.";
        case SshFailureKind::AuthenticationFailed:
            return "The jump host " + hop + " refused the sign-in. Check the username and the password or key of "
                   "the jump host.";
        case SshFailureKind::KeyFile:
            return "The private key for the jump host " + hop + " couldn't be used: " + ssh->detail();
        case SshFailureKind::Protocol: return ssh->message();
        }
    }
    if (const auto* ssh = dynamic_cast<const SshConnectError*>(&error)) {
        switch (ssh->kind()) {
        case SshFailureKind::Network: return "Couldn't reach the server: " + ssh->message();
        case SshFailureKind::Timeout: return "The server didn't answer in time. Check the address, port and network.";
        case SshFailureKind::HostKeyRejected: return "Not connected: the host key was not trusted.";
        case SshFailureKind::AuthenticationFailed:
            return "The server refused the sign-in. Check the username and the password or key.";
        case SshFailureKind::KeyFile: return "The private key couldn't be used: " + ssh->message();
        case SshFailureKind::Protocol: return ssh->message();
        }
    }
    if (cancelled)
        return "Cancelled.";
    return error.what();
}

} // namespace ostrel::app
