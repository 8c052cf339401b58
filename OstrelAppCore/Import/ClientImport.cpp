#include "OstrelAppCore/Import/ClientImport.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelSessions/Import/ImportFiles.h"
#include "OstrelSessions/Import/KnownHostsParser.h"
#include "OstrelSessions/Import/PuttyImporter.h"
#include "OstrelSessions/Import/SshConfigParser.h"
#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Keys/PuttyKey.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

using sessions::ImportedClient;
using sessions::ImportedJump;
using sessions::ImportedProtocol;

namespace {

std::string lower(std::string_view text) { return platform::Text::lowercased(text); }

// Whether a file named as an identity really holds a private key, so that an export from
// elsewhere cannot pull any readable file into the vault.
bool readsAsPrivateKey(const std::string& text)
{
    if (text.starts_with("PuTTY-User-Key-File")) {
        try {
            sessions::PuttyKey::File file(text);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (text.find("PRIVATE KEY") == std::string::npos)
        return false;
    try {
        sessions::PrivateKeyReader::publicKey(text, std::nullopt);
        return true;
    } catch (const std::exception&) {
        // An encrypted PEM key needs its passphrase to be read; it is still a key.
        return text.find("ENCRYPTED") != std::string::npos;
    }
}

// Why a file that exists could not be read, as one sentence.
std::string readFailure(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::string("The file couldn't be opened (") + std::strerror(errno) + ").";
    if (!S_ISREG(info.st_mode))
        return "It isn't a regular file.";
    if (static_cast<uint64_t>(info.st_size) > ClientImport::MaxImportFileBytes)
        return "The file is larger than 64 MB.";
    if (::access(path.c_str(), R_OK) != 0)
        return std::string("The file couldn't be opened (") + std::strerror(errno) + ").";
    return "The file couldn't be read.";
}

bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool isAsciiAlnum(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Why a host or user text is refused; `host` applies the stricter set of a host name.
std::optional<std::string> fieldRefusal(std::string_view what, std::string_view text, bool host)
{
    if (platform::Text::hasHidden(text))
        return "Its " + std::string(what) + " holds control characters or invisible marks that change how text is shown.";
    const std::u32string scalars = platform::Unicode::scalars(text);
    if (!scalars.empty() && scalars.front() == U'-')
        return "Its " + std::string(what) + " begins with \"-\", which a program it is passed to would read as an option.";
    static constexpr std::u32string_view shell = U" \t`$;&|<>()'\"\\*?!{}[]~#,";
    for (const char32_t c : scalars) {
        const bool refused = host ? (c < 0x80 && !isAsciiAlnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '%')
                                  : shell.find(c) != std::u32string_view::npos;
        if (refused)
            return "Its " + std::string(what) + " holds spaces or shell characters, which no " + std::string(what)
                + " has.";
    }
    return std::nullopt;
}

std::string hopText(const ImportedJump& hop)
{
    std::string text = hop.username ? *hop.username + "@" : "";
    text += hop.host;
    if (hop.port)
        text += ":" + std::to_string(*hop.port);
    return text;
}

std::string_view tunnelKind(sessions::PortForwardKind kind)
{
    switch (kind) {
    case sessions::PortForwardKind::Local: return "local";
    case sessions::PortForwardKind::Remote: return "remote";
    case sessions::PortForwardKind::Dynamic: return "dynamic";
    }
    return "local";
}

std::string_view protocolName(ImportedProtocol protocol)
{
    switch (protocol) {
    case ImportedProtocol::Raw: return "raw";
    case ImportedProtocol::Serial: return "serial";
    case ImportedProtocol::Telnet: return "telnet";
    case ImportedProtocol::Ssh:
    case ImportedProtocol::Unsupported: return "ssh";
    }
    return "ssh";
}

// The row a draft becomes, as far as jump hosts are matched.
data::ClientRow provisional(const ClientDraft& draft)
{
    data::ClientRow row;
    row.id = *draft.id;
    row.name = draft.name;
    row.protocol = draft.protocolName;
    row.host = draft.host;
    row.port = draft.port;
    row.username = draft.username;
    return row;
}

} // namespace

ImportSources ImportSources::standard()
{
    const std::string home = platform::Paths::home().string();
    return {sessions::SshConfigParser::defaultPath(), sessions::KnownHostsParser::defaultPath(), home + "/.putty/sessions",
            home};
}

std::string ImportCandidate::label() const
{
    std::string text = client.name + "    " + whereText + "    (" + client.source + ")";
    if (alreadySaved)
        text += "   already saved";
    return text;
}

std::optional<std::string> ClientImport::refusal(const ImportedClient& client)
{
    for (const char32_t c : platform::Unicode::scalars(client.name))
        if (isControl(c))
            return std::string("Its name holds control characters.");
    if (client.protocol != ImportedProtocol::Serial && !client.host.empty())
        if (auto why = fieldRefusal("host", client.host, true))
            return why;
    if (client.username)
        if (auto why = fieldRefusal("user name", *client.username, false))
            return why;
    return std::nullopt;
}

std::string ClientImport::cleanName(std::string_view name)
{
    return platform::Text::shownName(name, platform::Text::Breaks::Keep);
}

std::string ClientImport::readable(std::string_view text)
{
    return platform::Text::shownName(text, platform::Text::Breaks::AsSpace);
}

ClientImport::Found ClientImport::find(const ImportSources& sources, const platform::CancelToken& cancel)
{
    Found result;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(sources.puttyFolder, error))) {
        auto putty = sessions::PuttyImporter::importSessions(sessions::PuttyFolderRegistry(sources.puttyFolder), cancel);
        std::move(putty.begin(), putty.end(), std::back_inserter(result.found));
    }
    cancel.throwIfCancelled();
    if (std::filesystem::exists(std::filesystem::symlink_status(sources.sshConfigPath, error))) {
        if (const auto text = sessions::readRegularFile(sources.sshConfigPath, MaxImportFileBytes)) {
            try {
                auto hosts = sessions::SshConfigParser::parse(*text, sources.homeDirectory, cancel);
                std::move(hosts.begin(), hosts.end(), std::back_inserter(result.found));
            } catch (const sessions::SshConfigTooCostly& refused) {
                result.notes = {std::string("~/.ssh/config couldn't be read: ") + refused.what()};
            }
        } else {
            result.notes = {"~/.ssh/config couldn't be read: " + readFailure(sources.sshConfigPath)};
        }
    }
    return result;
}

std::vector<ImportCandidate> ClientImport::candidates(const std::vector<ImportedClient>& found,
                                                      const std::vector<std::string>& existingNames, int64_t startingAt)
{
    std::set<std::string> taken;
    for (const auto& name : existingNames)
        taken.insert(lower(name));
    std::vector<ImportCandidate> rows;
    for (const auto& client : found) {
        if (client.protocol == ImportedProtocol::Unsupported)
            continue;
        std::string where;
        if (client.serial) {
            where = client.serial->portName + " at " + std::to_string(client.serial->baudRate);
        } else {
            if (client.username)
                where = *client.username + "@";
            where += client.host;
            if (client.port > 0)
                where += ":" + std::to_string(client.port);
        }
        ImportedClient shown = client;
        shown.name = cleanName(client.name);
        const bool saved = taken.contains(lower(shown.name));
        rows.push_back({startingAt + static_cast<int64_t>(rows.size()), std::move(shown), std::move(where), saved,
                        refusal(client)});
    }
    return rows;
}

std::optional<std::string> ClientImport::readIdentityFile(const std::string& path)
{
    auto text = sessions::readRegularFile(path, MaxIdentityFileBytes);
    if (!text || !platform::Text::isValidUtf8(*text))
        return std::nullopt;
    return text;
}

bool ClientImport::listensOnLoopbackOnly(const sessions::PortForwardSpec& forward)
{
    const std::string host = lower(forward.bindHost);
    return host == "localhost" || host == "::1" || host == "ip6-localhost"
        || (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos);
}

std::string ClientImport::forwardText(const sessions::PortForwardSpec& forward)
{
    const auto address = [](const std::string& host, int64_t port) {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    };
    std::string text;
    switch (forward.kind) {
    case sessions::PortForwardKind::Local: text = "local forward "; break;
    case sessions::PortForwardKind::Remote: text = "remote forward "; break;
    case sessions::PortForwardKind::Dynamic: text = "dynamic forward (SOCKS) "; break;
    }
    text += address(forward.bindHost, forward.bindPort);
    if (forward.targetHost)
        text += " to " + address(*forward.targetHost, forward.targetPort);
    return text;
}

std::optional<std::string> ClientImport::whoCanReach(const sessions::PortForwardSpec& forward)
{
    if (listensOnLoopbackOnly(forward))
        return std::nullopt;
    const bool everywhere = forward.bindHost == "0.0.0.0" || forward.bindHost == "::" || forward.bindHost == "*";
    const std::string where = everywhere ? "every network interface" : forward.bindHost;
    const std::string target = forward.targetHost.value_or("") + ":" + std::to_string(forward.targetPort);
    switch (forward.kind) {
    case sessions::PortForwardKind::Local:
        return "It listens on " + where + " of this computer: anyone who can reach this computer over the network "
            "can use it to reach " + target + " through your SSH login.";
    case sessions::PortForwardKind::Dynamic:
        return "It listens on " + where + " of this computer: anyone who can reach this computer over the network "
            "can use it, with no password, as a proxy into the server's network through your SSH login.";
    case sessions::PortForwardKind::Remote:
        return "It listens on " + where + " of the server: anyone who can reach the server can use it to reach "
            + target + " through this computer.";
    }
    return std::nullopt;
}

std::string ClientImport::keyFileText(const std::string& path)
{
    return "Key file " + path + ": if it holds a private key, that key is copied into the vault and used to sign in.";
}

ClientDraft ClientImport::draft(const ImportedClient& client, const ImportReadFile& readFile,
                                const std::vector<bool>& forwardsAsWritten)
{
    data::ClientOptions options;
    options.auth = "ask";
    options.keepalive = client.keepAliveSeconds.value_or(30);
    ClientDraft draft;
    for (const auto& path : client.identityFiles) {
        const auto text = readFile(path);
        if (!text)
            continue;
        if ((text->find("PRIVATE KEY") != std::string::npos || text->starts_with("PuTTY-User-Key-File"))
            && readsAsPrivateKey(*text)) {
            ClientSecret secret;
            secret.privateKey = *text;
            draft.newSecret = std::move(secret);
            options.auth = "key";
        }
        break;
    }
    if (client.proxy && (client.proxy->kind == "socks5" || client.proxy->kind == "socks4" || client.proxy->kind == "http")) {
        options.proxyType = client.proxy->kind;
        options.proxyHost = client.proxy->host;
        options.proxyPort = client.proxy->port > 0 ? client.proxy->port : 1080;
        options.proxyUser = client.proxy->username;
    }
    // A file from elsewhere decides neither where a forward listens nor that it starts: only
    // the forwards the person chose one by one keep their address and start with the connection.
    for (size_t index = 0; index < client.forwards.size(); ++index) {
        const auto& forward = client.forwards[index];
        const bool asWritten = index < forwardsAsWritten.size() && forwardsAsWritten[index];
        options.tunnels.push_back({std::string(tunnelKind(forward.kind)),
                                   asWritten ? forward.bindHost : std::string(sessions::PortForwardSpec::loopback),
                                   forward.bindPort, forward.targetHost, forward.targetPort, asWritten});
    }
    const std::string protocol(protocolName(client.protocol));
    if (client.serial) {
        options.serialPort = client.serial->portName;
        options.baud = client.serial->baudRate;
    }
    draft.name = cleanName(client.name);
    draft.protocolName = protocol;
    if (protocol != "serial") {
        draft.host = client.host;
        draft.port = client.port > 0 ? client.port : protocol == "ssh" ? 22 : protocol == "telnet" ? 23 : 0;
    }
    if (protocol == "ssh")
        draft.username = client.username;
    draft.options = std::move(options);
    return draft;
}

ClientImport::JumpTargets::JumpTargets(const std::vector<std::pair<ImportedClient, data::ClientRow>>& justImported,
                                       const std::vector<data::ClientRow>& saved)
{
    for (const auto& [client, row] : justImported)
        m_importedByName[lower(client.name)].push_back(&row);
    for (const auto& row : saved) {
        m_savedByName[lower(row.name)].push_back(&row);
        m_savedByHost[lower(row.host.value_or(""))].push_back(&row);
    }
}

const data::ClientRow* ClientImport::JumpTargets::find(const ImportedJump& hop, const data::Guid& notId) const
{
    const std::string target = lower(hop.host);
    const auto qualifies = [&](const data::ClientRow& row) {
        if (row.protocol != "ssh" || row.id == notId)
            return false;
        if (hop.port && *hop.port != row.port.value_or(22))
            return false;
        return !hop.username || !row.username || row.username->empty() || *row.username == *hop.username;
    };
    for (const auto* rows : {&m_importedByName, &m_savedByName, &m_savedByHost}) {
        const auto found = rows->find(target);
        if (found == rows->end())
            continue;
        for (const data::ClientRow* row : found->second)
            if (qualifies(*row))
                return row;
    }
    return nullptr;
}

ImportOutcome ClientImport::run(const std::vector<ImportedClient>& chosen, Workspace& workspace,
                                const ImportReadFile& readFile)
{
    std::vector<ImportChoice> choices;
    choices.reserve(chosen.size());
    for (const auto& client : chosen)
        choices.push_back({client, {}});
    return run(choices, workspace, readFile);
}

std::optional<ClientImport::Plan> ClientImport::plan(const std::vector<ImportChoice>& chosen, const ImportReadFile& readFile,
                                                     const std::function<bool(size_t, size_t)>& carryOn)
{
    Plan plan;
    plan.drafts.reserve(chosen.size());
    for (size_t index = 0; index < chosen.size(); ++index) {
        if (carryOn && !carryOn(index, chosen.size()))
            return std::nullopt;
        const auto& [client, asWritten] = chosen[index];
        if (const auto why = refusal(client)) {
            ++plan.refused;
            plan.notes.push_back(readable(client.name) + " was not imported. " + *why);
            continue;
        }
        ClientDraft made = draft(client, readFile, asWritten);
        made.id = data::Guid::random();
        plan.drafts.emplace_back(client, std::move(made));
    }
    return plan;
}

ImportOutcome ClientImport::save(Plan plan, Workspace& workspace)
{
    ImportOutcome outcome;
    outcome.failed = plan.refused;
    outcome.notes = std::move(plan.notes);
    std::vector<std::pair<ImportedClient, data::ClientRow>> kept;
    kept.reserve(plan.drafts.size());
    for (const auto& [client, draft] : plan.drafts)
        kept.emplace_back(client, provisional(draft));
    // Jump hosts are linked before anything is saved, so the whole import is one vault edit.
    const std::vector<data::ClientRow> saved = workspace.clients();
    const ClientImport::JumpTargets jumps(kept, saved);
    std::vector<std::string> linkNotes;
    for (size_t index = 0; index < plan.drafts.size(); ++index) {
        const auto& [client, row] = kept[index];
        if (client.proxyJump.empty() || row.protocol != "ssh")
            continue;
        const ImportedJump& hop = client.proxyJump.back();
        const auto match = jumps.find(hop, row.id);
        if (!match) {
            linkNotes.push_back(row.name + " connects through " + readable(hopText(hop))
                                + ", which isn't a saved client. Add it, then choose it as the jump host under Advanced.");
            continue;
        }
        plan.drafts[index].second.options.jumpClientId = match->id;
        if (client.proxyJump.size() > 1)
            linkNotes.push_back(row.name + " goes through " + std::to_string(client.proxyJump.size())
                                + " jump hosts. It is linked to the last one (" + match->name + "); check that "
                                + match->name + " has its own jump host set.");
    }
    std::vector<ClientDraft> drafts;
    drafts.reserve(plan.drafts.size());
    for (auto& [client, draft] : plan.drafts)
        drafts.push_back(std::move(draft));
    try {
        workspace.saveImport(std::move(drafts), plan.keys);
        outcome.imported = static_cast<int64_t>(kept.size());
        outcome.trusted = static_cast<int64_t>(plan.keys.size());
        outcome.notes.insert(outcome.notes.end(), linkNotes.begin(), linkNotes.end());
    } catch (const std::exception&) {
        outcome.failed += static_cast<int64_t>(kept.size());
        outcome.notTrusted = static_cast<int64_t>(plan.keys.size());
    }
    return outcome;
}

ImportOutcome ClientImport::run(const std::vector<ImportChoice>& chosen, Workspace& workspace,
                                const ImportReadFile& readFile)
{
    return save(*plan(chosen, readFile), workspace);
}

std::vector<ImportedClient> ClientImport::readPuttyExport(const std::string& path)
{
    const auto bytes = platform::Files::readOutside(path, MaxImportFileBytes);
    if (!bytes)
        throw platform::FileError("The file couldn't be read.");
    return sessions::PuttyImporter::importRegFile(*bytes);
}

} // namespace ostrel::core
