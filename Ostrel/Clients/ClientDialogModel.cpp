#include "Ostrel/Clients/ClientDialogModel.h"

#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelAppCore/Team/TeamSummary.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSessions/Serial/SerialPorts.h"

#include <charconv>
#include <filesystem>

namespace ostrel::app {

namespace {

using platform::Text::trimWhitespace;

bool isHosted(std::string_view protocol)
{
    return protocol == "ssh" || protocol == "telnet" || protocol == "raw";
}

bool has(const std::optional<std::string>& part)
{
    return part && !part->empty();
}

std::optional<std::string> unlessEmpty(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<core::ClientSecret> savedSecret(core::Workspace& workspace, const std::optional<data::ClientRow>& editing)
{
    // Opening the dialog is not a use of the secret: no "credential.use" entry.
    return editing ? workspace.secret(*editing, core::SecretRead::Unrecorded) : std::nullopt;
}

std::vector<data::ClientRow> jumpHosts(const core::Workspace& workspace, const std::optional<data::ClientRow>& editing)
{
    std::vector<data::ClientRow> out;
    for (auto& client : workspace.clients())
        if (client.protocol == "ssh" && (!editing || client.id != editing->id))
            out.push_back(std::move(client));
    return out;
}

std::optional<std::string> sharedId(const core::Workspace& workspace, const std::optional<data::ClientRow>& editing)
{
    if (!editing || !workspace.showsSharingId("client", editing->id))
        return std::nullopt;
    return core::TeamSharing::sharingId(editing->id);
}

bool looksLikePrivateKey(std::string_view text)
{
    return text.find("PRIVATE KEY") != std::string_view::npos || text.rfind("PuTTY-User-Key-File", 0) == 0;
}

} // namespace

const std::vector<std::pair<std::string, std::optional<std::string>>> ClientDialogModel::colours{
    {"Default", std::nullopt},   {"Red (production)", "#FF6B6B"}, {"Amber", "#F5B942"},
    {"Green", "#4ADE80"},        {"Blue", "#60A5FA"},             {"Purple", "#C084FC"}};

std::optional<int64_t> ClientNumbers::parse(std::string_view text)
{
    const std::string trimmed = trimWhitespace(text);
    std::string_view digits = trimmed;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    const auto [end, problem] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (problem != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::nullopt;   // beyond 64 bits
    return value;
}

ClientDialogSources ClientDialogSources::discover()
{
    return {sessions::LocalShells::discover(), ClientDialogModel::serialDevices()};
}

std::vector<std::string> ClientDialogModel::serialDevices()
{
    if (core::DemoIdentity::isDemo())
        return core::DemoIdentity::serialPorts();
    return sessions::SerialPorts::list("/dev");
}

ClientDialogModel::ClientDialogModel(core::Workspace& workspace, std::optional<data::ClientRow> editingRow,
                                     std::optional<data::ClientRow> prefill, ClientDialogSources sources)
    : editing(std::move(editingRow)),
      existingSecret(savedSecret(workspace, editing)),
      folders(workspace.folders()),
      jumpChoices(jumpHosts(workspace, editing)),
      shells(sources.shells),
      sharingId(sharedId(workspace, editing))
{
    watchFields();
    load(editing ? editing : prefill, sources);
    m_loading = false;
}

void ClientDialogModel::watchFields()
{
    // The port follows a protocol change while it holds nothing or a default port.
    protocolName.observe([this] {
        const std::string& typed = port.get();
        if (typed.empty() || typed == "22" || typed == "23")
            port.set(defaultPortText());
    });
    for (auto* field : {&elevationStartIn, &elevationLasts})
        field->observe([this] { m_elevationTouched = m_elevationTouched || !m_loading; });
    elevation.observe([this] { m_elevationTouched = m_elevationTouched || !m_loading; });

    const auto changed = [this] {
        m_edited = m_edited || !m_loading;
        notify();
    };
    for (auto* field : {&name, &protocolName, &host, &port, &user, &auth, &password, &keyPath, &passphrase, &keepalive,
                        &proxyType, &proxyHost, &proxyPort, &proxyUser, &proxyPassword, &startup, &serialPort, &baud,
                        &parity, &stopBits, &flowControl, &shellName, &localArgs, &elevation})
        field->observe(changed);
    for (auto* field : {&aiAllowed, &shellIntegration, &backgroundConnections})
        field->observe(changed);
    // The error line and the advanced switch are no edits of the client.
    error.observe([this] { notify(); });
    showAdvanced.observe([this] { notify(); });
    for (auto* field : {&dataBits, &elevationStartIn, &elevationLasts})
        field->observe(changed);
    folderId.observe(changed);
    jumpId.observe(changed);
    color.observe(changed);
}

void ClientDialogModel::load(const std::optional<data::ClientRow>& source, const ClientDialogSources& sources)
{
    if (source) {
        name.set(source->name);
        protocolName.set(source->protocol);
        host.set(source->host.value_or(""));
        user.set(source->username.value_or(""));
        port.set(source->port ? std::to_string(*source->port) : std::string());
        folderId.set(source->folderId);
        color.set(source->color);
        aiAllowed.set(source->aiAllowed);
    }
    const data::ClientOptions options = source ? source->settings() : data::ClientOptions{};
    auth.set(options.auth);
    jumpId.set(options.jumpClientId);
    keepalive.set(std::to_string(options.keepalive));
    proxyType.set(options.proxyType);
    proxyHost.set(options.proxyHost.value_or(""));
    proxyPort.set(std::to_string(options.proxyPort));
    proxyUser.set(options.proxyUser.value_or(""));
    startup.set(options.startupCommand.value_or(""));
    shellIntegration.set(options.shellIntegration);
    backgroundConnections.set(options.backgroundConnections);
    if (options.serialPort)
        serialPort.set(*options.serialPort);
    else if (!sources.serialPorts.empty())
        serialPort.set(sources.serialPorts.front());
    baud.set(std::to_string(options.baud));
    dataBits.set(options.dataBits);
    parity.set(options.parity);
    stopBits.set(options.stopBits);
    flowControl.set(options.flowControl);
    if (options.localProfile)
        shellName.set(*options.localProfile);
    else if (!shells.empty())
        shellName.set(shells.front().name);
    localArgs.set(options.localArgs.value_or(""));

    // The secret, the sharing id, the saved window and the mode come from the edited row only.
    m_savedOptions = editing ? editing->settings() : data::ClientOptions{};
    if (port.get().empty())
        port.set(defaultPortText());
    const std::string& saved = m_savedOptions.elevation;
    elevation.set(saved == "on" || saved == "timed" ? saved : "off");
}

std::string ClientDialogModel::defaultPortText() const
{
    if (protocolName.get() == "ssh")
        return "22";
    if (protocolName.get() == "telnet")
        return "23";
    return {};
}

uint64_t ClientDialogModel::observe(std::function<void()> changed)
{
    m_observers.emplace(++m_nextObserver, std::move(changed));
    return m_nextObserver;
}

void ClientDialogModel::removeObserver(uint64_t id)
{
    m_observers.erase(id);
}

void ClientDialogModel::notify()
{
    if (m_loading)
        return;
    // An observer may remove others (a view dropping a row of its own): those removed
    // meanwhile are not called.
    std::vector<uint64_t> ids;
    for (const auto& entry : m_observers)
        ids.push_back(entry.first);
    for (const uint64_t id : ids)
        if (const auto found = m_observers.find(id); found != m_observers.end()) {
            const auto observer = found->second;
            observer();
        }
}

bool ClientDialogModel::hasPasswordForSudo() const
{
    return auth.get() == "password" && (!password.get().empty() || (existingSecret && has(existingSecret->password)));
}

std::string ClientDialogModel::savedNote() const
{
    const std::string& method = auth.get();
    if (method == "openssh")
        return "Runs this computer's own ssh, so your SSH agent, certificates and ~/.ssh/config apply. The file panel "
               "and transfers still need a password or key.";
    if (method == "agent")
        return "Signs in with the keys your SSH agent holds. Nothing is saved in Ostrel.";
    if (method == "ask")
        return "Nothing is saved; Ostrel asks each time you connect.";
    if (hasSavedSecret())
        return "A secret is saved, encrypted. Leave the field empty to keep it, or type a new one to replace it.";
    return "Saved encrypted in your vault on this computer.";
}

std::string ClientDialogModel::keyFolder()
{
    const auto home = platform::Paths::home();
    std::error_code error;
    if (std::filesystem::is_directory(home / ".ssh", error))
        return (home / ".ssh").string();
    return home.string();
}

std::string ClientDialogModel::expandTilde(std::string_view path)
{
    if (path == "~")
        return platform::Paths::home().string();
    if (path.rfind("~/", 0) == 0)
        return (platform::Paths::home() / std::string(path.substr(2))).string();
    return std::string(path);
}

ClientDialogModel::KeyRead ClientDialogModel::readKeyFile(std::string_view typedPath)
{
    static constexpr const char* unreadable = "That key file couldn't be read.";
    const std::string path = expandTilde(trimWhitespace(typedPath));
    // Read on the main thread, so only a regular file of a key's size: a device, a pipe or a
    // huge file would hold the dialog.
    std::optional<std::string> read;
    try {
        read = platform::Files::readOutsideText(path, static_cast<size_t>(keyFileLimit));
    } catch (const platform::FileError&) {
    }
    if (!read || !platform::Text::isValidUtf8(*read))
        return {std::nullopt, unreadable};
    std::string text = std::move(*read);
    if (!looksLikePrivateKey(text))
        return {std::nullopt, "That file doesn't look like a private key."};
    return {std::move(text), {}};
}

std::nullopt_t ClientDialogModel::fail(std::string message, bool openAdvanced)
{
    if (openAdvanced)
        showAdvanced.set(true);
    error.set(std::move(message));
    return std::nullopt;
}

data::ClientOptions ClientDialogModel::elevationDraft(const data::Timestamp& now) const
{
    data::ClientOptions out;
    if (protocolName.get() != "ssh")
        return out;
    out.elevation = elevation.get();
    if (out.elevation != "timed")
        return out;
    if (!m_elevationTouched && m_savedOptions.elevation == "timed") {
        // Saving again does not move a window nobody touched.
        out.elevationStart = m_savedOptions.elevationStart;
        out.elevationEnd = m_savedOptions.elevationEnd;
        return out;
    }
    core::ControlElevation::setTimed(out, elevationStartIn.get(), elevationLasts.get(), now);
    return out;
}

std::optional<core::ClientDraft> ClientDialogModel::draft(const data::Timestamp& now)
{
    const std::string protocol = protocolName.get();
    const bool hosted = isHosted(protocol);
    const bool ssh = protocol == "ssh";

    if (trimWhitespace(name.get()).empty())
        return fail("Give the client a name.");
    if (hosted && trimWhitespace(host.get()).empty())
        return fail("Enter the host name or address.");
    // A host or user that shows as another (an invisible character in "ex\u3164ample.com",
    // "ro\u034Fot") would connect somewhere the person never read.
    if (hosted && platform::Text::hasHidden(trimWhitespace(host.get())))
        return fail("The host name holds invisible or control characters. Type it again.");
    if (ssh && platform::Text::hasHidden(trimWhitespace(user.get())))
        return fail("The user name holds invisible or control characters. Type it again.");
    const auto portNumber = ClientNumbers::parse(port.get());
    if (hosted && (!portNumber || *portNumber < 1 || *portNumber > 65535))
        return fail("The port must be a number from 1 to 65535.");
    int64_t baudRate = 9600;
    if (protocol == "serial") {
        const auto parsed = ClientNumbers::parse(baud.get());
        if (!parsed || *parsed < 1)
            return fail("The baud rate must be a number, for example 9600 or 115200.");
        baudRate = *parsed;
    }
    const auto keepaliveSeconds = ClientNumbers::parse(keepalive.get());
    if (!keepaliveSeconds || *keepaliveSeconds < 0)
        return fail("Keepalive must be 0 (off) or a number of seconds.", true);
    const std::string proxy = ssh ? proxyType.get() : "none";
    int64_t proxyPortNumber = 1080;
    if (proxy != "none") {
        if (trimWhitespace(proxyHost.get()).empty())
            return fail("Enter the proxy host.", true);
        if (platform::Text::hasHidden(trimWhitespace(proxyHost.get()))
            || platform::Text::hasHidden(trimWhitespace(proxyUser.get())))
            return fail("The proxy's host or user name holds invisible or control characters. Type it again.", true);
        const auto parsed = ClientNumbers::parse(proxyPort.get());
        if (!parsed || *parsed < 1 || *parsed > 65535)
            return fail("The proxy port must be a number from 1 to 65535.", true);
        proxyPortNumber = *parsed;
    }
    std::optional<std::string> keyText;
    if (ssh && auth.get() == "key") {
        if (!trimWhitespace(keyPath.get()).empty()) {
            auto read = readKeyFile(keyPath.get());
            if (!read.key)
                return fail(read.problem);
            keyText = std::move(read.key);
        } else if (!(existingSecret && has(existingSecret->privateKey))) {
            // A saved password alone would make a key client whose every connection fails.
            return fail("Choose the private key file.");
        }
    }

    core::ClientDraft out;
    if (editing)
        out.id = editing->id;
    out.name = trimWhitespace(name.get());
    out.protocolName = protocol;
    if (hosted) {
        out.host = trimWhitespace(host.get());
        out.port = *portNumber;
    }
    if (ssh)
        out.username = unlessEmpty(trimWhitespace(user.get()));
    out.folderId = folderId.get();
    out.color = color.get();
    out.aiAllowed = aiAllowed.get();

    // Everything not written here stays: tunnels, the environment key, unknown option keys.
    data::ClientOptions options = editing ? m_savedOptions : data::ClientOptions{};
    options.auth = ssh ? auth.get() : "ask";
    options.keepalive = *keepaliveSeconds;
    options.proxyType = proxy;
    options.proxyHost = proxy == "none" ? std::nullopt : std::optional(trimWhitespace(proxyHost.get()));
    options.proxyPort = proxyPortNumber;
    options.proxyUser = proxy == "none" ? std::nullopt : unlessEmpty(trimWhitespace(proxyUser.get()));
    options.jumpClientId = ssh ? jumpId.get() : std::nullopt;
    options.startupCommand = unlessEmpty(trimWhitespace(startup.get()));
    options.shellIntegration = shellIntegration.get();
    options.backgroundConnections = backgroundConnections.get();
    if (protocol == "serial") {
        options.serialPort = trimWhitespace(serialPort.get());
        options.baud = baudRate;
        options.dataBits = dataBits.get();
        options.parity = parity.get();
        options.stopBits = stopBits.get();
        options.flowControl = flowControl.get();
    }
    if (protocol == "local" && !shells.empty()) {
        const sessions::LocalShellProfile* chosen = &shells.front();
        for (const auto& shell : shells)
            if (shell.name == shellName.get()) {
                chosen = &shell;
                break;
            }
        options.localProfile = chosen->name;
        options.localExe = chosen->executable;
        options.localArgs = unlessEmpty(trimWhitespace(localArgs.get()));
    }
    const auto window = elevationDraft(now);
    options.elevation = window.elevation;
    options.elevationStart = window.elevationStart;
    options.elevationEnd = window.elevationEnd;
    out.options = std::move(options);

    // The secret: what is saved, changed only where the form says so.
    core::ClientSecret secret = existingSecret.value_or(core::ClientSecret{});
    bool touched = false;
    const bool signsInWithSecret = ssh && (auth.get() == "password" || auth.get() == "key");
    if (ssh && auth.get() == "password" && !password.get().empty()) {
        secret.password = password.get();
        secret.privateKey.reset();
        secret.passphrase.reset();
        touched = true;
    }
    if (keyText) {
        secret.privateKey = std::move(keyText);
        secret.passphrase = unlessEmpty(passphrase.get());
        secret.password.reset();
        touched = true;
    }
    if (proxy != "none" && !proxyPassword.get().empty()) {
        secret.proxyPassword = proxyPassword.get();
        touched = true;
    } else if (proxy == "none" && has(secret.proxyPassword)) {
        secret.proxyPassword.reset();
        touched = true;
    }
    if (!signsInWithSecret && (has(secret.password) || has(secret.privateKey) || has(secret.passphrase))) {
        secret.password.reset();
        secret.privateKey.reset();
        secret.passphrase.reset();
        touched = true;
    }
    if (touched) {
        if (has(secret.password) || has(secret.privateKey) || has(secret.passphrase) || has(secret.proxyPassword))
            out.newSecret = std::move(secret);
        else
            out.clearSecret = hasSavedSecret();
    }
    return out;
}

} // namespace ostrel::app
