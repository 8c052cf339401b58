#pragma once
// The one layer through which the user interface and the services read and change the open
// vault: saved clients and accounts with their secrets, folders, snippets, favourites, the
// settings map, command history, trusted host keys and the local audit chain.
//
// It keeps no copy: every read goes to the open store's data at the moment of the call.
// Every change runs, in this order, the rights check for organisation-shared items, the
// open-vault check, the change in memory, its change stamp, its audit entry where one is
// due, an immediate save of the whole vault and the change notification. A change whose
// save fails is undone in memory (audit entry included) before the error reaches the caller,
// so what the person was told failed is neither saved later nor duplicated by a retry.
// History rows and audit entries only ask for the store's delayed save and tell nobody.
//
// Main thread only: the workspace has no lock of its own. It holds the store's lock while it
// touches the data, because the store's delayed save reads the same data on its own queue.

#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelAppCore/Workspace/KnownHosts.h"
#include "OstrelAppCore/Workspace/SecretRead.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelData/AccountRow.h"
#include "OstrelData/AuditRows.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"
#include "OstrelPairing/TransferAudit.h"
#include "OstrelPlatform/Error.h"
#include "OstrelTransfer/HostEntry.h"
#include "OstrelVault/VaultData.h"
#include "OstrelVault/VaultStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {


// An AI tool making a change, by the name it gave (none when it gave none) and the program the
// kernel named for it (none when it was not told).
class OutsideAsk;

struct AiActor {
    std::optional<std::string> name;
    std::optional<std::string> program;
    // Where the questions its request raises go (a connect's sign-in): none for a change that
    // asks nothing more.
    std::shared_ptr<OutsideAsk> asks;
    // The audit detail that marks an entry as the AI tool's: "via" "ai tool", its "agent" and
    // its "program".
    data::JSONValue detail() const;
};

class Workspace {
public:
    class VaultNotOpen : public ostrel::Error {
    public:
        VaultNotOpen() : Error("The vault isn't open.") {}
    };
    // A settings key that only its own feature writes, through its own call.
    class ReservedSetting : public ostrel::Error {
    public:
        ReservedSetting() : Error("That setting belongs to the team feature and can't be changed here.") {}
    };

    struct ImportCounts {
        int64_t added = 0;
        int64_t skipped = 0;
        bool operator==(const ImportCounts&) const = default;
    };

    static constexpr size_t historyCommandLimit = 2000;   // user-perceived characters
    static constexpr size_t historyRowLimit = 10000;

    // `device` is this computer's name as audit entries carry it.
    explicit Workspace(AppSession& session, std::string device = thisComputerName());
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    AppSession& session() const { return m_session; }
    // The owner's own change callback, run before the listeners.
    std::function<void()> changed;
    // The organisation's rights on shared items; none without an organisation.
    std::shared_ptr<TeamRights> team;

    // Reads: empty without an open vault; they never throw.
    std::vector<data::ClientRow> clients() const;
    std::vector<data::Folder> folders() const;
    std::vector<data::SnippetRow> snippets() const;
    std::vector<data::FavoriteRow> favorites() const;
    // The clients and folders as the vault holds them, without a copy, for views that draw
    // thousands: `read` runs under the store's lock and must not call the workspace. With no
    // open vault it is given empty lists.
    void readClients(const std::function<void(const std::vector<data::ClientRow>& clients,
                                              const std::vector<data::Folder>& folders)>& read) const;
    std::vector<data::AccountRow> accounts() const;
    std::vector<data::AuditEntry> auditEntries() const;
    // The whole audit chain checked, and whether it still reaches its stored head.
    vault::AuditVerification verifyAudit() const;
    std::optional<std::string> setting(std::string_view key) const;
    // Exactly "owner" or "admin".
    bool isAdmin() const;
    // The account has a credential id and the vault holds an entry under it.
    bool canUse(const data::AccountRow& account) const;
    std::optional<data::ClientRow> client(const data::Guid& id) const;
    // The client's stored secret; a recorded read is audited as "credential.use".
    std::optional<ClientSecret> secret(const data::ClientRow& client, SecretRead read);
    std::optional<AccountSecret> accountSecret(const data::AccountRow& account) const;
    // Newest first; rows of the same time keep their stored order.
    std::vector<data::HistoryRow> history(size_t limit) const;
    HostKeyCheck checkHostKey(std::string_view host, int64_t port, std::string_view keyType,
                              std::string_view fingerprint) const;
    std::vector<std::string> knownHostKeyTypes(std::string_view host, int64_t port) const;

    // Rights on organisation-shared items.
    bool isTeamShared(std::string_view kind, const data::Guid& id) const;
    bool showsSharingId(std::string_view kind, const data::Guid& id) const;
    bool teamAllows(std::string_view kind, const data::Guid& id, std::string_view right) const;

    // Listeners run synchronously, in the order added, after `changed`; never removed.
    void onChange(std::function<void()> listener);
    void notifyChanged();
    // The same as notifyChanged(), for whoever fills a vault directly (the demo content).
    void announce();
    // Sets the change stamp "kind:<id>" to now.
    static void touch(vault::VaultData& data, std::string_view kind, const data::Guid& id);

    // Clients. Each throws the rights refusal (data::SupabaseError 403 "42501"), VaultNotOpen
    // or the store's save error. `by` is the AI tool that asked for the change, when one did:
    // the audit entry is then its own.
    data::ClientRow saveClient(const ClientDraft& draft, const std::optional<AiActor>& by = std::nullopt);
    // Many new clients in one vault edit, one audit entry each; all are saved or none. A draft
    // keeps its id when the vault has no client with it, so that clients of the same batch can
    // name each other (a jump host).
    std::vector<data::ClientRow> saveNewClients(std::vector<ClientDraft> drafts);
    // An import: the new clients as saveNewClients saves them and the host keys as
    // trustHostKeys trusts them, in one vault edit; all of it is saved or none.
    std::vector<data::ClientRow> saveImport(std::vector<ClientDraft> drafts, const std::vector<HostKeyToTrust>& keys);
    void deleteClient(const data::ClientRow& client, const std::optional<AiActor>& by = std::nullopt);
    // An unknown id changes nothing.
    void updateClientOptions(const data::Guid& id, const data::ClientOptions& options);

    // Accounts; the same errors.
    data::AccountRow saveAccount(const AccountDraft& draft);
    void deleteAccount(const data::AccountRow& account);

    // Folders, snippets, favourites and settings: VaultNotOpen or the save error, snippets
    // also the rights refusal, setSetting also ReservedSetting for a "team.shared." key.
    data::Folder addFolder(std::string name, std::optional<data::Guid> parent);
    void saveSnippet(std::optional<data::Guid> id, std::string name, std::string body, std::string description);
    void deleteSnippet(const data::Guid& id);
    void pin(std::string kind, std::optional<data::Guid> refId, std::string label, std::optional<std::string> icon,
             std::optional<std::string> color, std::optional<data::JSONValue> payload);
    void unpin(const data::Guid& id);
    // None removes the key.
    void setSetting(std::string_view key, std::optional<std::string> value);
    // The team feature's own registry of the items an organisation shares.
    void setTeamRegistry(const data::Guid& orgId, std::optional<std::string> value);
    // Records one command line; never throws and does nothing without a vault.
    void addHistory(std::optional<data::Guid> clientId, std::string_view command, std::optional<int64_t> exitCode);

    // Replaces any trusted key of this host, port and type, and audits "hostkey.trust".
    void trustHostKey(std::string_view host, int64_t port, std::string_view keyType, std::string_view fingerprint);
    // The same for many keys in one vault edit, one audit entry each.
    void trustHostKeys(const std::vector<HostKeyToTrust>& keys);

    // Host lists: no secret travels either way.
    std::vector<transfer::HostEntry> toHostEntries(const std::vector<data::ClientRow>& clients) const;
    // Adds the entries not saved yet; the first error ends the import, what came before stays.
    ImportCounts importHosts(const std::vector<transfer::HostEntry>& entries);

    // The local audit chain. Never throws; without a vault nothing is written.
    void audit(std::string kind, std::string event, std::optional<std::string> target,
               std::optional<data::JSONValue> detail);
    // One "vault.transfer" entry per record the session kept while no vault was open.
    void writeSessionAudit();
    void transferAudit(const pairing::TransferAudit& record);

    // This computer's name: the network host name.
    static std::string thisComputerName();

private:
    // The open store, its lock held for as long as this lives, and its data.
    struct Open {
        std::shared_ptr<vault::VaultStore> store;
        std::unique_lock<std::recursive_mutex> gate;
        std::shared_ptr<vault::VaultData> data;
    };
    // The open store with its lock held, or VaultNotOpen.
    Open open() const;
    std::optional<Open> openIfAny() const;
    data::Guid orgId() const;
    data::Guid userId() const;
    void guardShared(std::string_view kind, const std::optional<data::Guid>& id, std::string_view right) const;
    bool isTeamShared(const vault::VaultData& data, std::string_view kind, const data::Guid& id) const;
    void appendAudit(const std::shared_ptr<vault::VaultStore>& store, std::string kind, std::string event,
                     std::optional<std::string> target, std::optional<data::JSONValue> detail);
    void writeTransfer(const std::shared_ptr<vault::VaultStore>& store, const pairing::TransferAudit& record);
    // Runs `change` on the open vault's data, saves at once and notifies; a failed save undoes
    // the change in memory first.
    void edit(const std::function<void(const std::shared_ptr<vault::VaultStore>&, vault::VaultData&)>& change);
    data::ClientRow saveInto(const std::shared_ptr<vault::VaultStore>& store, vault::VaultData& data,
                             const ClientDraft& draft, const std::optional<AiActor>& by);
    void trustInto(const std::shared_ptr<vault::VaultStore>& store, vault::VaultData& data,
                   const std::vector<HostKeyToTrust>& keys);
    void setSettingValue(std::string key, std::optional<std::string> value);

    AppSession& m_session;
    const std::string m_device;
    std::vector<std::function<void()>> m_listeners;
};

} // namespace ostrel::core
