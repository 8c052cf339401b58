#include "OstrelAppCore/Workspace/Workspace.h"

#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Text.h"
#include "OstrelVault/AuditLog.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;
using data::Timestamp;
using vault::VaultData;
using vault::VaultStore;

namespace {

std::string stampKey(std::string_view kind, const Guid& id)
{
    return std::string(kind) + ":" + id.description();
}

std::string decimal(int64_t number)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    return std::string(buffer, end);
}

// The items an edit may change, kept to undo it when its save fails. History, AI usage and
// the audit chain only grow, so their lengths are enough.
struct EditSnapshot {
    explicit EditSnapshot(const VaultData& data)
        : folders(data.folders), clients(data.clients), favorites(data.favorites), snippets(data.snippets),
          accounts(data.accounts), secrets(data.secrets), knownHosts(data.knownHosts), settings(data.settings),
          stamps(data.stamps), auditCount(data.audit.size()), auditHead(data.auditHead)
    {
    }

    void restore(VaultData& data)
    {
        data.folders = std::move(folders);
        data.clients = std::move(clients);
        data.favorites = std::move(favorites);
        data.snippets = std::move(snippets);
        data.accounts = std::move(accounts);
        data.secrets = std::move(secrets);
        data.knownHosts = std::move(knownHosts);
        data.settings = std::move(settings);
        data.stamps = std::move(stamps);
        if (data.audit.size() > auditCount)
            data.audit.resize(auditCount);
        data.auditHead = std::move(auditHead);
    }

    std::vector<data::Folder> folders;
    std::vector<data::ClientRow> clients;
    std::vector<data::FavoriteRow> favorites;
    std::vector<data::SnippetRow> snippets;
    std::vector<data::AccountRow> accounts;
    std::map<Guid, std::string> secrets;
    std::vector<data::KnownHostRow> knownHosts;
    std::map<std::string, std::string> settings;
    std::map<std::string, Timestamp> stamps;
    size_t auditCount;
    std::optional<vault::AuditHead> auditHead;
};

} // namespace

Workspace::Workspace(AppSession& session, std::string device) : m_session(session), m_device(std::move(device)) {}

std::string Workspace::thisComputerName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

std::optional<Workspace::Open> Workspace::openIfAny() const
{
    std::shared_ptr<VaultStore> store = m_session.vault();
    if (!store)
        return std::nullopt;
    auto gate = store->lock();
    auto data = store->data();
    return Open{std::move(store), std::move(gate), std::move(data)};
}

Workspace::Open Workspace::open() const
{
    auto opened = openIfAny();
    if (!opened)
        throw VaultNotOpen();
    return std::move(*opened);
}

Guid Workspace::orgId() const
{
    const auto& org = m_session.org();
    return org ? org->id : Guid::empty;
}

Guid Workspace::userId() const
{
    if (!m_session.vault())
        return Guid::empty;
    try {
        return m_session.userId();
    } catch (const std::exception&) {
        return Guid::empty;
    }
}

// ---- reads ----

std::vector<data::ClientRow> Workspace::clients() const
{
    auto opened = openIfAny();
    return opened ? opened->data->clients : std::vector<data::ClientRow>{};
}

void Workspace::readClients(const std::function<void(const std::vector<data::ClientRow>&,
                                                     const std::vector<data::Folder>&)>& read) const
{
    if (auto opened = openIfAny()) {
        read(opened->data->clients, opened->data->folders);
        return;
    }
    read({}, {});
}

std::vector<data::Folder> Workspace::folders() const
{
    auto opened = openIfAny();
    return opened ? opened->data->folders : std::vector<data::Folder>{};
}

std::vector<data::SnippetRow> Workspace::snippets() const
{
    auto opened = openIfAny();
    return opened ? opened->data->snippets : std::vector<data::SnippetRow>{};
}

std::vector<data::FavoriteRow> Workspace::favorites() const
{
    auto opened = openIfAny();
    return opened ? opened->data->favorites : std::vector<data::FavoriteRow>{};
}

std::vector<data::AccountRow> Workspace::accounts() const
{
    auto opened = openIfAny();
    return opened ? opened->data->accounts : std::vector<data::AccountRow>{};
}

std::vector<data::AuditEntry> Workspace::auditEntries() const
{
    auto opened = openIfAny();
    return opened ? opened->data->audit : std::vector<data::AuditEntry>{};
}

vault::AuditVerification Workspace::verifyAudit() const
{
    auto opened = openIfAny();
    return opened ? vault::AuditLog::verify(opened->data->audit, opened->data->auditHead) : vault::AuditVerification{};
}

std::optional<std::string> Workspace::setting(std::string_view key) const
{
    auto opened = openIfAny();
    if (!opened)
        return std::nullopt;
    const auto found = opened->data->settings.find(std::string(key));
    if (found == opened->data->settings.end())
        return std::nullopt;
    return found->second;
}

bool Workspace::isAdmin() const
{
    return m_session.role() == "owner" || m_session.role() == "admin";
}

bool Workspace::canUse(const data::AccountRow& account) const
{
    if (!account.credentialId)
        return false;
    auto opened = openIfAny();
    return opened && opened->data->secrets.count(*account.credentialId) > 0;
}

std::vector<data::HistoryRow> Workspace::history(size_t limit) const
{
    auto opened = openIfAny();
    if (!opened)
        return {};
    std::vector<data::HistoryRow> rows = opened->data->history;
    opened.reset();
    std::stable_sort(rows.begin(), rows.end(), [](const data::HistoryRow& a, const data::HistoryRow& b) {
        return a.at.utcTicks() > b.at.utcTicks();
    });
    if (rows.size() > limit)
        rows.resize(limit);
    return rows;
}

HostKeyCheck Workspace::checkHostKey(std::string_view host, int64_t port, std::string_view keyType,
                                     std::string_view fingerprint) const
{
    auto opened = openIfAny();
    if (!opened)
        return {};
    return KnownHosts::check(opened->data->knownHosts, host, port, keyType, fingerprint);
}

std::vector<std::string> Workspace::knownHostKeyTypes(std::string_view host, int64_t port) const
{
    auto opened = openIfAny();
    if (!opened)
        return {};
    return KnownHosts::keyTypes(opened->data->knownHosts, host, port);
}

// ---- rights ----

bool Workspace::isTeamShared(const VaultData& data, std::string_view kind, const Guid& id) const
{
    if (!team)
        return false;
    const TeamSharedItems items = TeamVaultScope::read(data.settings, team->orgId());
    if (const auto* list = items.of(kind); list && std::find(list->begin(), list->end(), id) != list->end())
        return true;
    return team->grants(kind, id);
}

bool Workspace::isTeamShared(std::string_view kind, const Guid& id) const
{
    if (!team)
        return false;
    auto opened = openIfAny();
    return opened && isTeamShared(*opened->data, kind, id);
}

bool Workspace::showsSharingId(std::string_view kind, const Guid& id) const
{
    if (!team || !team->isMember())
        return false;
    return isAdmin() || isTeamShared(kind, id);
}

bool Workspace::teamAllows(std::string_view kind, const Guid& id, std::string_view right) const
{
    if (!team)
        return true;
    return !isTeamShared(kind, id) || team->canUseShared(kind, id, right);
}

void Workspace::guardShared(std::string_view kind, const std::optional<Guid>& id, std::string_view right) const
{
    if (!id || !team || !isTeamShared(kind, *id))
        return;
    if (team->canUseShared(kind, *id, right))
        return;
    throw data::SupabaseError(team->isReadOnly()
                                  ? "Your role in this organisation is read-only, so you can't change shared items."
                                  : "Your organisation hasn't given you the right to change this shared item.",
                              403, "42501");
}

// ---- listeners ----

void Workspace::onChange(std::function<void()> listener)
{
    m_listeners.push_back(std::move(listener));
}

void Workspace::notifyChanged()
{
    if (changed)
        changed();
    // A listener added while this runs is first told by the next notification.
    const size_t count = m_listeners.size();
    for (size_t i = 0; i < count; ++i)
        m_listeners[i]();
}

void Workspace::announce()
{
    notifyChanged();
}

void Workspace::touch(VaultData& data, std::string_view kind, const Guid& id)
{
    data.stamps[stampKey(kind, id)] = Timestamp::now();
}

// ---- the edit pattern ----

void Workspace::edit(const std::function<void(const std::shared_ptr<VaultStore>&, VaultData&)>& change)
{
    {
        Open opened = open();
        EditSnapshot before(*opened.data);
        try {
            change(opened.store, *opened.data);
            std::shared_ptr<VaultStore> again = m_session.vault();
            if (!again)
                throw VaultNotOpen();
            again->save();
        } catch (...) {
            before.restore(*opened.data);
            throw;
        }
    }
    notifyChanged();
}

// ---- audit ----

void Workspace::appendAudit(const std::shared_ptr<VaultStore>& store, std::string kind, std::string event,
                            std::optional<std::string> target, std::optional<JSONValue> detail)
{
    auto gate = store->lock();
    auto data = store->data();
    data->audit.push_back(vault::AuditLog::next(data->audit, orgId(), userId(), std::move(kind), std::move(event),
                                                std::move(target), std::move(detail), m_device, Timestamp::now()));
    data->auditHead = vault::AuditLog::headAfterAppend(data->audit, data->auditHead);
    store->saveSoon();
}

void Workspace::audit(std::string kind, std::string event, std::optional<std::string> target,
                      std::optional<JSONValue> detail)
{
    try {
        if (auto store = m_session.vault())
            appendAudit(store, std::move(kind), std::move(event), std::move(target), std::move(detail));
    } catch (const std::exception&) {
        // Recording what happened never stops what happened.
    }
}

void Workspace::writeTransfer(const std::shared_ptr<VaultStore>& store, const pairing::TransferAudit& record)
{
    data::JSONObject detail;
    detail.set("role", JSONValue(record.role));
    detail.set("outcome", JSONValue(record.outcome));
    detail.set("peerAddr", JSONValue(record.peerAddress));
    detail.set("items", JSONValue(record.items));
    appendAudit(store, "vault", "vault.transfer", record.peerName, JSONValue(std::move(detail)));
}

void Workspace::writeSessionAudit()
{
    const std::vector<pairing::TransferAudit> records = m_session.takePendingTransferAudit();
    auto store = m_session.vault();
    if (!store)
        return;
    for (const auto& record : records) {
        try {
            writeTransfer(store, record);
        } catch (const std::exception&) {
        }
    }
}

void Workspace::transferAudit(const pairing::TransferAudit& record)
{
    try {
        if (auto store = m_session.vault())
            writeTransfer(store, record);
    } catch (const std::exception&) {
    }
}

// ---- folders, snippets, favourites, settings, history ----

data::Folder Workspace::addFolder(std::string name, std::optional<Guid> parent)
{
    data::Folder folder;
    edit([&](const std::shared_ptr<VaultStore>&, VaultData& data) {
        folder = data::Folder{Guid::random(), orgId(), parent, std::move(name), std::nullopt,
                              static_cast<int64_t>(data.folders.size()), userId()};
        data.folders.push_back(folder);
        touch(data, "folder", folder.id);
    });
    return folder;
}

void Workspace::saveSnippet(std::optional<Guid> id, std::string name, std::string body, std::string description)
{
    guardShared("snippet", id, "edit");
    edit([&](const std::shared_ptr<VaultStore>&, VaultData& data) {
        auto found = id ? std::find_if(data.snippets.begin(), data.snippets.end(),
                                       [&](const data::SnippetRow& s) { return s.id == *id; })
                        : data.snippets.end();
        const bool existing = found != data.snippets.end();
        data::SnippetRow row{existing ? found->id : Guid::random(), orgId(), std::move(name), std::move(body),
                             std::move(description), false, existing ? found->createdBy : userId()};
        touch(data, "snippet", row.id);
        if (existing)
            *found = std::move(row);
        else
            data.snippets.push_back(std::move(row));
    });
}

void Workspace::deleteSnippet(const Guid& id)
{
    guardShared("snippet", id, "delete");
    edit([&](const std::shared_ptr<VaultStore>&, VaultData& data) {
        std::erase_if(data.snippets, [&](const data::SnippetRow& s) { return s.id == id; });
        data.stamps.erase(stampKey("snippet", id));
    });
}

void Workspace::pin(std::string kind, std::optional<Guid> refId, std::string label, std::optional<std::string> icon,
                    std::optional<std::string> color, std::optional<JSONValue> payload)
{
    edit([&](const std::shared_ptr<VaultStore>&, VaultData& data) {
        data::FavoriteRow row{Guid::random(),
                              orgId(),
                              std::move(kind),
                              refId,
                              std::move(label),
                              std::move(icon),
                              std::move(color),
                              payload ? std::move(*payload) : JSONValue(data::JSONObject{}),
                              static_cast<int64_t>(data.favorites.size())};
        touch(data, "favorite", row.id);
        data.favorites.push_back(std::move(row));
    });
}

void Workspace::unpin(const Guid& id)
{
    edit([&](const std::shared_ptr<VaultStore>&, VaultData& data) {
        std::erase_if(data.favorites, [&](const data::FavoriteRow& f) { return f.id == id; });
        data.stamps.erase(stampKey("favorite", id));
    });
}

void Workspace::setSetting(std::string_view key, std::optional<std::string> value)
{
    // The shared-item registry decides what the rights checks protect; only the team
    // feature writes it.
    if (key.substr(0, TeamVaultScope::prefix.size()) == TeamVaultScope::prefix)
        throw ReservedSetting();
    setSettingValue(std::string(key), std::move(value));
}

void Workspace::setTeamRegistry(const Guid& orgId, std::optional<std::string> value)
{
    setSettingValue(TeamVaultScope::settingKey(orgId), std::move(value));
}

void Workspace::setSettingValue(std::string key, std::optional<std::string> value)
{
    edit([&](const std::shared_ptr<VaultStore>&, VaultData& data) {
        if (value)
            data.settings[std::move(key)] = std::move(*value);
        else
            data.settings.erase(key);
    });
}

void Workspace::addHistory(std::optional<Guid> clientId, std::string_view command, std::optional<int64_t> exitCode)
{
    std::string line = platform::Text::trimWhitespaceAndNewlines(command);
    if (line.empty())
        return;
    try {
        auto opened = openIfAny();
        if (!opened)
            return;
        if (platform::Text::graphemeCount(line) > historyCommandLimit)
            line = platform::Text::prefixGraphemes(line, historyCommandLimit);
        auto& history = opened->data->history;
        const int64_t id = history.empty() ? 1 : history.back().id + 1;
        history.push_back(data::HistoryRow{id, clientId, std::move(line), exitCode, Timestamp::now()});
        if (history.size() > historyRowLimit)
            history.erase(history.begin(), history.begin() + static_cast<ptrdiff_t>(history.size() - historyRowLimit));
        opened->store->saveSoon();
    } catch (const std::exception&) {
        // A command line not remembered costs a completion, nothing more.
    }
}

// ---- known hosts ----

void Workspace::trustHostKey(std::string_view host, int64_t port, std::string_view keyType,
                             std::string_view fingerprint)
{
    trustHostKeys({HostKeyToTrust{std::string(host), port, std::string(keyType), std::string(fingerprint)}});
}

void Workspace::trustHostKeys(const std::vector<HostKeyToTrust>& keys)
{
    if (keys.empty())
        return;
    edit([&](const std::shared_ptr<VaultStore>& store, VaultData& data) { trustInto(store, data, keys); });
}

void Workspace::trustInto(const std::shared_ptr<VaultStore>& store, VaultData& data,
                          const std::vector<HostKeyToTrust>& keys)
{
    KnownHosts::trust(data.knownHosts, keys);
    for (const auto& key : keys) {
        data::JSONObject detail;
        detail.set("key_type", JSONValue(key.keyType));
        detail.set("fingerprint", JSONValue(key.fingerprint));
        appendAudit(store, "session", "hostkey.trust", key.host + ":" + decimal(key.port), JSONValue(std::move(detail)));
    }
}

} // namespace ostrel::core
