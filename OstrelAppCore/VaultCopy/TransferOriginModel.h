#pragma once
// The model behind the sending dialog of the PC-to-PC vault copy. begin() opens an offer (a
// TransferOrigin with its PIN), the dialog shows pin() and secondsText() and calls tick()
// every 0.1 s, allow() and cancel() from its buttons and close() to end the offer; the origin's
// events become the phase. Main thread only: the origin reports on its own threads, and each
// report becomes one main-queue task that holds the model weakly. onChanged runs after every
// change of what the dialog shows.
//
// The vault is read on the origin's thread, so the contents provider takes the summary and the
// JSON text while holding the store's lock: the workspace changes the vault on the main thread.

#include "OstrelPairing/TransferOrigin.h"
#include "OstrelVault/VaultStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ostrel::core {

class TransferOriginModel : public std::enable_shared_from_this<TransferOriginModel> {
public:
    struct Asking {
        std::string name, address;
        bool operator==(const Asking&) const = default;
    };
    struct Sending {
        int percent = 0;
        bool operator==(const Sending&) const = default;
    };
    struct Done {
        std::string on;
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    using Phase = std::variant<Asking, Sending, Done, Failed, Starting, Waiting>;

    // The open vault's store, or null once signed out or with no vault open; called from the
    // origin's thread, so it must be safe there (holdingWeakly is).
    using VaultProvider = std::function<std::shared_ptr<vault::VaultStore>()>;
    using Maker = std::function<std::shared_ptr<pairing::TransferOrigin>(
        pairing::TransferOrigin::ContentsProvider, const std::string& accountId, const std::string& deviceName,
        const pairing::TransferOptions&)>;

    TransferOriginModel(VaultProvider vault, std::string accountId, std::string deviceName,
                        pairing::TransferOptions options, std::function<void(const pairing::TransferAudit&)> audit,
                        Maker make = defaultMaker());

    static Maker defaultMaker();
    static VaultProvider holdingWeakly(const std::shared_ptr<vault::VaultStore>& store);
    // What the origin sends: the vault's JSON and its hosts, folders, snippets, accounts and
    // favourites, read under the store's lock; `cancelled` when no vault is open.
    static pairing::TransferContents contentsOf(const VaultProvider& vault);

    void begin();
    void tick();
    void allow();
    // True when nothing more needs showing; false while the outcome is still to come.
    bool cancel();
    void close();

    const Phase& phase() const { return m_phase; }
    const std::string& pin() const { return m_pin; }
    const std::string& secondsText() const { return m_secondsText; }
    double remaining() const { return m_remaining; }
    bool copied() const { return m_copied; }
    std::string doneText() const;
    int listeningPort() const;

    std::function<void()> onChanged;

private:
    void stateChanged(pairing::OriginState state);
    void approvalRequested(const pairing::ApprovalRequest& request);
    void progressed(const pairing::TransferProgress& progress);
    void setPhase(Phase phase);
    void changed();

    Phase m_phase = Starting{};
    std::string m_pin;
    std::string m_secondsText;
    double m_remaining = 1.0;
    bool m_copied = false;
    const VaultProvider m_vault;
    const std::string m_accountId;
    const std::string m_deviceName;
    const pairing::TransferOptions m_options;
    const std::function<void(const pairing::TransferAudit&)> m_audit;
    const Maker m_make;
    std::shared_ptr<pairing::TransferOrigin> m_origin;
    std::optional<pairing::ApprovalRequest> m_asked;
};

} // namespace ostrel::core
