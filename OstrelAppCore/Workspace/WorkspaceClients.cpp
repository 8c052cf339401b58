// The workspace's clients and accounts with their secret records, and host lists.

#include "OstrelAppCore/Workspace/Workspace.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <unordered_set>
#include <array>
#include <map>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;
using vault::VaultData;
using vault::VaultStore;

namespace {

// Puts the record's compact JSON under the credential id (a new one when there is none);
// a clear first drops the old entry, so clear and new together give a new id.
std::optional<Guid> storeSecret(VaultData& data, std::optional<Guid> credentialId, bool clear,
                                const std::optional<JSONValue>& secret)
{
    if (clear && credentialId) {
        data.secrets.erase(*credentialId);
        credentialId.reset();
    }
    if (secret) {
        if (!credentialId)
            credentialId = Guid::random();
        data.secrets[*credentialId] = secret->text();
    }
    return credentialId;
}

std::optional<JSONValue> parsedSecret(const VaultData& data, const std::optional<Guid>& credentialId)
{
    if (!credentialId)
        return std::nullopt;
    const auto found = data.secrets.find(*credentialId);
    if (found == data.secrets.end())
        return std::nullopt;
    try {
        return JSONValue::parse(found->second);
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
}

// Horizontal white space off both ends; a line end stays.
std::string trimRule(std::string_view rule)
{
    return platform::Text::trimWhitespace(rule);
}

constexpr std::array<std::string_view, 4> ExportedProtocols = {"ssh", "telnet", "raw", "serial"};

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    // A missing host never equals a present one, even an empty one.
    if (a.has_value() != b.has_value())
        return false;
    return !a || platform::Text::equalsCaseInsensitive(*a, *b);
}

} // namespace

// ---- clients ----

std::optional<data::ClientRow> Workspace::client(const Guid& id) const
{
    auto opened = openIfAny();
    if (!opened)
        return std::nullopt;
    const auto& clients = opened->data->clients;
    const auto found = std::find_if(clients.begin(), clients.end(), [&](const data::ClientRow& c) { return c.id == id; });
    if (found == clients.end())
        return std::nullopt;
    return *found;
}

std::optional<ClientSecret> Workspace::secret(const data::ClientRow& client, SecretRead read)
{
    auto opened = openIfAny();
    if (!opened)
        return std::nullopt;
    const auto parsed = parsedSecret(*opened->data, client.credentialId);
    if (!parsed)
        return std::nullopt;
    if (read == SecretRead::Recorded)
        audit("credential", "credential.use", client.name, std::nullopt);
    return ClientSecret::fromJson(*parsed);
}

data::JSONValue AiActor::detail() const
{
    return JSONValue::obj({{"via", JSONValue("ai tool")}, {"agent", name ? std::optional<JSONValue>(*name) : std::nullopt}});
}

data::ClientRow Workspace::saveInto(const std::shared_ptr<VaultStore>& store, VaultData& data, const ClientDraft& draft,
                                    const std::optional<AiActor>& by)
{
    auto existing = draft.id ? std::find_if(data.clients.begin(), data.clients.end(),
                                            [&](const data::ClientRow& c) { return c.id == *draft.id; })
                             : data.clients.end();
    const bool isNew = existing == data.clients.end();
    const std::optional<JSONValue> secret =
        draft.newSecret ? std::optional<JSONValue>(draft.newSecret->json()) : std::nullopt;
    const auto credentialId = storeSecret(data, isNew ? std::nullopt : existing->credentialId, draft.clearSecret, secret);
    data::ClientRow row{isNew ? draft.id.value_or(Guid::random()) : existing->id,
                        orgId(),
                        draft.folderId,
                        draft.name,
                        draft.protocolName,
                        draft.host,
                        draft.port,
                        draft.username,
                        credentialId,
                        draft.options.json(),
                        draft.color,
                        draft.aiAllowed,
                        isNew ? static_cast<int64_t>(data.clients.size()) : existing->sort,
                        isNew ? userId() : existing->createdBy};
    if (isNew)
        data.clients.push_back(row);
    else
        *existing = row;
    touch(data, "client", row.id);
    appendAudit(store, "admin", isNew ? "client.create" : "client.edit", draft.name,
                by ? std::optional(by->detail()) : std::nullopt);
    return row;
}

data::ClientRow Workspace::saveClient(const ClientDraft& draft, const std::optional<AiActor>& by)
{
    guardShared("client", draft.id, "edit");
    data::ClientRow row;
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) { row = saveInto(store, data, draft, by); });
    return row;
}

std::vector<data::ClientRow> Workspace::saveNewClients(std::vector<ClientDraft> drafts)
{
    return saveImport(std::move(drafts), {});
}

std::vector<data::ClientRow> Workspace::saveImport(std::vector<ClientDraft> drafts, const std::vector<HostKeyToTrust>& keys)
{
    std::vector<data::ClientRow> rows;
    if (drafts.empty() && keys.empty())
        return rows;
    // New clients only: an id the vault already holds would be an edit, with its own rights.
    {
        Open opened = open();
        std::unordered_set<std::string> ids;
        for (const auto& client : opened.data->clients)
            ids.insert(client.id.description());
        for (auto& draft : drafts)
            if (!draft.id || ids.contains(draft.id->description()))
                draft.id = Guid::random();
    }
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) {
        rows.clear();
        rows.reserve(drafts.size());
        for (const auto& draft : drafts)
            rows.push_back(saveInto(store, data, draft, std::nullopt));
        trustInto(store, data, keys);
    });
    return rows;
}

void Workspace::deleteClient(const data::ClientRow& client, const std::optional<AiActor>& by)
{
    guardShared("client", client.id, "delete");
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) {
        std::erase_if(data.clients, [&](const data::ClientRow& c) { return c.id == client.id; });
        if (client.credentialId)
            data.secrets.erase(*client.credentialId);
        data.stamps.erase("client:" + client.id.description());
        appendAudit(store, "admin", "client.delete", client.name, by ? std::optional(by->detail()) : std::nullopt);
    });
}

void Workspace::updateClientOptions(const Guid& id, const data::ClientOptions& options)
{
    guardShared("client", id, "edit");
    {
        // An unknown client is no change: nothing is saved and nobody is told.
        Open opened = open();
        const auto& clients = opened.data->clients;
        if (std::none_of(clients.begin(), clients.end(), [&](const data::ClientRow& c) { return c.id == id; }))
            return;
    }
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) {
        auto found = std::find_if(data.clients.begin(), data.clients.end(),
                                  [&](const data::ClientRow& c) { return c.id == id; });
        if (found == data.clients.end())
            return;
        found->options = options.json();
        touch(data, "client", id);
        appendAudit(store, "admin", "client.edit", found->name, std::nullopt);
    });
}

// ---- accounts ----

std::optional<AccountSecret> Workspace::accountSecret(const data::AccountRow& account) const
{
    auto opened = openIfAny();
    if (!opened)
        return std::nullopt;
    const auto parsed = parsedSecret(*opened->data, account.credentialId);
    if (!parsed)
        return std::nullopt;
    return AccountSecret::fromJson(*parsed);
}

data::AccountRow Workspace::saveAccount(const AccountDraft& draft)
{
    guardShared("account", draft.id, "edit");
    data::AccountRow row;
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) {
        auto existing = draft.id ? std::find_if(data.accounts.begin(), data.accounts.end(),
                                                [&](const data::AccountRow& a) { return a.id == *draft.id; })
                                 : data.accounts.end();
        const bool isNew = existing == data.accounts.end();
        const std::optional<JSONValue> secret =
            draft.newSecret ? std::optional<JSONValue>(draft.newSecret->json()) : std::nullopt;
        const auto credentialId =
            storeSecret(data, isNew ? std::nullopt : existing->credentialId, draft.clearSecret, secret);
        std::vector<std::string> rules;
        for (const auto& rule : draft.rules)
            if (std::string cleaned = trimRule(rule); !cleaned.empty())
                rules.push_back(std::move(cleaned));
        // What an organisation shares is kept in its registry, not in the row.
        row = data::AccountRow{isNew ? Guid::random() : existing->id,
                               orgId(),
                               isNew ? userId() : existing->createdBy,
                               draft.service,
                               draft.label,
                               draft.host,
                               draft.username,
                               draft.email,
                               draft.gitName,
                               draft.publicKey,
                               std::move(rules),
                               credentialId,
                               false,
                               draft.mode};
        if (isNew)
            data.accounts.push_back(row);
        else
            *existing = row;
        touch(data, "account", row.id);
        if (isNew)
            appendAudit(store, "admin", "account.create", draft.label,
                        JSONValue::obj({{"host", JSONValue(draft.host)}}));
        else
            appendAudit(store, "admin", "account.edit", draft.label, std::nullopt);
    });
    return row;
}

void Workspace::deleteAccount(const data::AccountRow& account)
{
    guardShared("account", account.id, "delete");
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) {
        std::erase_if(data.accounts, [&](const data::AccountRow& a) { return a.id == account.id; });
        if (account.credentialId)
            data.secrets.erase(*account.credentialId);
        data.stamps.erase("account:" + account.id.description());
        appendAudit(store, "admin", "account.delete", account.label, std::nullopt);
    });
}

// ---- host lists ----

std::vector<transfer::HostEntry> Workspace::toHostEntries(const std::vector<data::ClientRow>& clients) const
{
    std::map<Guid, std::string> folderNames;
    for (const auto& folder : folders())
        folderNames.emplace(folder.id, folder.name);   // the first of a repeated id wins
    std::vector<transfer::HostEntry> entries;
    for (const auto& client : clients) {
        if (std::find(ExportedProtocols.begin(), ExportedProtocols.end(), client.protocol) == ExportedProtocols.end())
            continue;
        const data::ClientOptions options = client.settings();
        transfer::HostEntry entry;
        entry.name = client.name;
        entry.protocol = client.protocol;
        entry.host = client.host;
        entry.port = client.port;
        entry.username = client.username;
        entry.color = client.color;
        if (client.folderId)
            if (auto found = folderNames.find(*client.folderId); found != folderNames.end())
                entry.folder = found->second;
        entry.auth = options.auth;
        entry.keepalive = options.keepalive;
        if (options.proxyType != "none")
            entry.proxyType = options.proxyType;
        entry.proxyHost = options.proxyHost;
        if (options.proxyHost)
            entry.proxyPort = options.proxyPort;
        entry.proxyUser = options.proxyUser;
        entry.serialPort = options.serialPort;
        if (client.protocol == "serial")
            entry.baud = options.baud;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Workspace::ImportCounts Workspace::importHosts(const std::vector<transfer::HostEntry>& entries)
{
    std::map<std::string, Guid> folderIds;   // lower-cased name -> top-level folder
    for (const auto& folder : folders())
        if (!folder.parentId)
            folderIds.emplace(platform::Text::lowercased(folder.name), folder.id);

    ImportCounts counts;
    for (const auto& entry : entries) {
        const std::vector<data::ClientRow> saved = clients();
        const bool known = std::any_of(saved.begin(), saved.end(), [&](const data::ClientRow& c) {
            return platform::Text::equalsCaseInsensitive(c.name, entry.name) && c.protocol == entry.protocol
                && sameOptionalText(c.host, entry.host) && c.port == entry.port
                && c.username.value_or("") == entry.username.value_or("");
        });
        if (known) {
            ++counts.skipped;
            continue;
        }
        std::optional<Guid> folderId;
        if (entry.folder && !entry.folder->empty()) {
            const std::string key = platform::Text::lowercased(*entry.folder);
            if (auto found = folderIds.find(key); found != folderIds.end())
                folderId = found->second;
            else
                folderId = folderIds.emplace(key, addFolder(*entry.folder, std::nullopt).id).first->second;
        }
        data::ClientOptions options;
        options.auth = entry.auth.value_or(entry.protocol == "ssh" ? "ask" : "password");
        options.keepalive = entry.keepalive.value_or(30);
        options.proxyType = entry.proxyType.value_or("none");
        options.proxyHost = entry.proxyHost;
        options.proxyPort = entry.proxyPort.value_or(1080);
        options.proxyUser = entry.proxyUser;
        options.serialPort = entry.serialPort;
        options.baud = entry.baud.value_or(9600);
        saveClient(ClientDraft{std::nullopt, entry.name, entry.protocol, entry.host, entry.port, entry.username,
                               folderId, entry.color, false, std::move(options), std::nullopt, false});
        ++counts.added;
    }
    return counts;
}

} // namespace ostrel::core
