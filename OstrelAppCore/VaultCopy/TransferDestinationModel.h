#pragma once
// The model behind the receiving dialog of the PC-to-PC vault copy: lists the computers that
// announce an offer, takes a pick or a typed address and the PIN, runs one receive, checks the
// vault that arrives and hands it to onReceived. The dialog calls startListening(), choose(),
// start(), cancel() and close(), and sets address and PIN through setAddress() and setPin().
// Main thread only: the copy runs on the transfer's I/O queue and reports back through main-
// queue tasks that hold the model weakly; the list refreshes on a main-queue timer every 0.5 s.
// onChanged runs after every change of what the dialog shows.

#include "OstrelPairing/PcDiscovery.h"
#include "OstrelPairing/TransferDestination.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelVault/VaultData.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::core {

class TransferDestinationModel : public std::enable_shared_from_this<TransferDestinationModel> {
public:
    struct Working {
        std::string text;
        double fraction = 0;
        bool operator==(const Working&) const = default;
    };
    struct Input {
        bool operator==(const Input&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    using Phase = std::variant<Working, Input, Done>;

    // Runs the receiving side off the main thread; the progress closure may be called from any
    // thread. Cancelled through the token.
    using Receive = std::function<std::shared_ptr<pairing::TransferReceipt>(
        const pairing::DestinationRequest&, const pairing::TransferOptions&, const pairing::TransferDestination::Progress&,
        const platform::CancelToken&)>;
    // Takes over a received vault (the receipt's bytes belong to it from then on).
    using Received = std::function<void(std::shared_ptr<vault::VaultData>, std::shared_ptr<pairing::TransferReceipt>)>;

    // An empty receive is defaultReceive(), TransferDestination::receive.
    TransferDestinationModel(std::string accountId, std::string deviceName, pairing::TransferOptions options,
                             std::shared_ptr<pairing::PcDiscovery> discovery, Receive receive, Received onReceived);
    static Receive defaultReceive();
    ~TransferDestinationModel();

    void startListening();
    void stopListening();
    void choose(const pairing::FoundPc& pc);
    void start();
    // True when nothing runs; false when a running copy was asked to stop.
    bool cancel();
    void close();

    // A typed address that is not blank replaces a pick from the list.
    void setAddress(std::string address);
    void setPin(std::string pin) { m_pin = std::move(pin); }
    void setChosen(std::optional<pairing::FoundPc> chosen) { m_chosen = std::move(chosen); }

    const std::vector<pairing::FoundPc>& found() const { return m_found; }
    const std::optional<pairing::FoundPc>& chosen() const { return m_chosen; }
    const std::string& address() const { return m_address; }
    const std::string& pin() const { return m_pin; }
    const Phase& phase() const { return m_phase; }
    const std::string& message() const { return m_message; }
    const std::optional<pairing::TransferAudit>& audit() const { return m_audit; }
    bool isRunning() const { return m_task.has_value(); }

    std::function<void()> onChanged;

private:
    // A finished copy as the worker leaves it: the vault and receipt, or the message to show.
    struct Outcome {
        std::shared_ptr<vault::VaultData> vault;
        std::shared_ptr<pairing::TransferReceipt> receipt;
        std::string message;
        bool wrongPin = false;
    };
    static Outcome runCopy(const Receive& receive, const pairing::DestinationRequest& request,
                           const pairing::TransferOptions& options, const pairing::TransferDestination::Progress& progress,
                           const platform::CancelToken& cancel);
    static bool isSound(const vault::VaultData& vault);
    void refresh();
    void progressed(const pairing::TransferProgress& progress);
    void finished(Outcome outcome);
    void returnToInput(std::string message);
    void changed();

    std::vector<pairing::FoundPc> m_found;
    std::optional<pairing::FoundPc> m_chosen;
    std::string m_address;
    std::string m_pin;
    Phase m_phase = Input{};
    std::string m_message;
    std::optional<pairing::TransferAudit> m_audit;
    const std::string m_accountId;
    const std::string m_deviceName;
    const pairing::TransferOptions m_options;
    const std::shared_ptr<pairing::PcDiscovery> m_discovery;
    const Receive m_receive;
    const Received m_onReceived;
    std::optional<platform::CancelSource> m_task;   // the running copy's cancel
    platform::ScheduledTask m_poll;
};

} // namespace ostrel::core
