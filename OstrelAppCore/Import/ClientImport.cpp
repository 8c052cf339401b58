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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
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

void linkJump(const ImportedClient& client, const data::ClientRow& row,
              const std::vector<std::pair<ImportedClient, data::ClientRow>>& kept, Workspace& workspace,
              std::vector<std::string>& notes)
{
    const ImportedJump& hop = client.proxyJump.back();
    const auto match = ClientImport::resolveJump(hop, kept, workspace.clients(), row.id);
    if (!match) {
        notes.push_back(row.name + " connects through " + hopText(hop)
                        + ", which isn't a saved client. Add it, then choose it as the jump host under Advanced.");
        return;
    }
    const data::ClientRow current = workspace.client(row.id).value_or(row);
    data::ClientOptions options = current.settings();
    options.jumpClientId = match->id;
    try {
        workspace.updateClientOptions(row.id, options);
    } catch (const std::exception&) {
        notes.push_back(row.name + ": the jump host " + match->name + " couldn't be saved.");
        return;
    }
    if (client.proxyJump.size() > 1)
        notes.push_back(row.name + " goes through " + std::to_string(client.proxyJump.size())
                        + " jump hosts. It is linked to the last one (" + match->name + "); check that " + match->name
                        + " has its own jump host set.");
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

ClientImport::Found ClientImport::find(const ImportSources& sources)
{
    Found result;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(sources.puttyFolder, error))) {
        auto putty = sessions::PuttyImporter::importSessions(sessions::PuttyFolderRegistry(sources.puttyFolder));
        std::move(putty.begin(), putty.end(), std::back_inserter(result.found));
    }
    if (std::filesystem::exists(std::filesystem::symlink_status(sources.sshConfigPath, error))) {
        if (const auto text = sessions::readRegularFile(sources.sshConfigPath, MaxImportFileBytes)) {
            auto hosts = sessions::SshConfigParser::parse(*text, sources.homeDirectory);
            std::move(hosts.begin(), hosts.end(), std::back_inserter(result.found));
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
        rows.push_back({startingAt + static_cast<int64_t>(rows.size()), client, std::move(where),
                        taken.contains(lower(client.name))});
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

ClientDraft ClientImport::draft(const ImportedClient& client, const ImportReadFile& readFile)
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
    for (const auto& forward : client.forwards)
        options.tunnels.push_back({std::string(tunnelKind(forward.kind)), forward.bindHost, forward.bindPort,
                                   forward.targetHost, forward.targetPort, true});
    const std::string protocol(protocolName(client.protocol));
    if (client.serial) {
        options.serialPort = client.serial->portName;
        options.baud = client.serial->baudRate;
    }
    draft.name = client.name;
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

std::optional<data::ClientRow> ClientImport::resolveJump(
    const ImportedJump& hop, const std::vector<std::pair<ImportedClient, data::ClientRow>>& justImported,
    const std::vector<data::ClientRow>& saved, const data::Guid& notId)
{
    const std::string target = lower(hop.host);
    const auto qualifies = [&](const data::ClientRow& row) {
        if (row.protocol != "ssh" || row.id == notId)
            return false;
        if (hop.port && *hop.port != row.port.value_or(22))
            return false;
        return !hop.username || !row.username || row.username->empty() || *row.username == *hop.username;
    };
    for (const auto& [client, row] : justImported)
        if (lower(client.name) == target && qualifies(row))
            return row;
    for (const auto& row : saved)
        if (lower(row.name) == target && qualifies(row))
            return row;
    for (const auto& row : saved)
        if (lower(row.host.value_or("")) == target && qualifies(row))
            return row;
    return std::nullopt;
}

ImportOutcome ClientImport::run(const std::vector<ImportedClient>& chosen, Workspace& workspace,
                                const ImportReadFile& readFile)
{
    ImportOutcome outcome;
    std::vector<std::pair<ImportedClient, data::ClientRow>> kept;
    for (const auto& client : chosen) {
        try {
            kept.emplace_back(client, workspace.saveClient(draft(client, readFile)));
            ++outcome.imported;
        } catch (const std::exception&) {
            ++outcome.failed;
        }
    }
    for (const auto& [client, row] : kept)
        if (!client.proxyJump.empty() && row.protocol == "ssh")
            linkJump(client, row, kept, workspace, outcome.notes);
    return outcome;
}

std::vector<ImportedClient> ClientImport::readPuttyExport(const std::string& path)
{
    const auto bytes = platform::Files::readOutside(path, MaxImportFileBytes);
    if (!bytes)
        throw platform::FileError("The file couldn't be read.");
    return sessions::PuttyImporter::importRegFile(*bytes);
}

} // namespace ostrel::core
