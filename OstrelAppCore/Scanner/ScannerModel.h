#pragma once
// The state behind the SSH scanner page: what the person typed or chose, one scan at a time
// through the scan engine, its findings as sorted rows that tell which servers are saved, and
// adding the chosen rows to the vault as SSH clients (trusting their host keys when asked).
//
// Main thread only. The scan runs on a worker; its callbacks come from the engine's delivery
// thread and only fill a small locked inbox and post a drain, which holds the model weakly, as
// the scan task does: a released model is never kept alive by its scan.

#include "OstrelSessions/Scanner/LanScanner.h"

#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::core {

class Workspace;

struct ScanRow {
    sessions::ScanHit hit;
    std::string name;
    bool ticked = false;
    bool saved = false;         // in the vault already, or added here; never ticked or renamed
    std::string status;         // "", "Saved" or "Added"

    std::string id() const;     // "192.168.1.20:22"
    std::string host() const;
    std::string systemText() const;
    std::string keyText() const;
    std::string keyHelp() const;
    bool operator==(const ScanRow&) const = default;
};

struct FolderItem {
    std::string title;
    std::string value;
    bool operator==(const FolderItem&) const = default;
};

class ScannerModel : public std::enable_shared_from_this<ScannerModel> {
public:
    using Networks = std::function<std::vector<std::string>()>;
    // Probes the addresses and ports, calling back from any thread until it returns; throws
    // CancelledError (or anything) when it stopped early.
    using Scan = std::function<void(const std::vector<sessions::ScanAddress>&, const std::vector<int>&,
                                    sessions::LanScanner::HitsCallback, sessions::LanScanner::ProgressCallback,
                                    const platform::CancelToken&)>;

    static constexpr const char* newFolderChoice = "__scanned";
    static constexpr const char* newFolderName = "Scanned";

    // Empty `networks` or `scan` take the defaults: the demo scope and canned scan under
    // "--demo", else this computer's networks and the real engine (0.6 s, 200 probes).
    static std::shared_ptr<ScannerModel> make(std::shared_ptr<Workspace> workspace, Networks networks = {},
                                              Scan scan = {});
    ~ScannerModel();
    ScannerModel(const ScannerModel&) = delete;
    ScannerModel& operator=(const ScannerModel&) = delete;

    static Networks defaultNetworks();
    static Scan defaultScan();
    static std::string suggestName(const sessions::ScanHit& hit);

    const std::shared_ptr<Workspace>& workspace() const { return m_workspace; }
    const std::string& scope() const { return m_scope; }
    const std::string& ports() const { return m_ports; }
    const std::vector<ScanRow>& rows() const { return m_rows; }
    const std::string& folderChoice() const { return m_folderChoice; }
    const std::string& username() const { return m_username; }
    bool trustKeys() const { return m_trustKeys; }
    bool scanning() const { return m_scanning; }
    bool scannedOnce() const { return m_scannedOnce; }
    double fraction() const { return m_fraction; }
    const std::string& progressText() const { return m_progressText; }
    const std::string& message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }
    const std::string& emptyText() const { return m_emptyText; }

    void setScope(std::string scope);
    void setPorts(std::string ports);
    void setFolderChoice(std::string choice);
    void setUsername(std::string username);
    void setTrustKeys(bool trust);

    std::string scanTitle() const;
    int64_t addCount() const;
    std::string addTitle() const;
    bool allTicked() const;
    std::vector<FolderItem> folderItems() const;

    void refreshNetworks();
    void setTicked(const std::string& id, bool ticked);
    void setName(const std::string& id, std::string name);
    void tickAll(bool ticked);
    void startOrStop();
    void cancel();
    // Blocks until the running scan has ended and its end is shown.
    void stop();
    void waitUntilDone();
    void addSelected();
    void addOne(const std::string& id);

    // Runs after every change of what the page shows; removed with the number it returned.
    uint64_t observe(std::function<void()> observer);
    void removeObserver(uint64_t id);

    struct Inbox;
    struct Task;

private:
    ScannerModel(std::shared_ptr<Workspace> workspace, Networks networks, Scan scan);
    void changed();
    void start();
    void take(Inbox& inbox, bool live);
    void merge(const std::vector<sessions::ScanHit>& hits);
    void add(const std::vector<ScanRow>& rows);
    void endScan(const std::shared_ptr<Task>& task);
    std::string defaultFolderChoice() const;

    const std::shared_ptr<Workspace> m_workspace;
    const Scan m_scan;
    const Networks m_networks;
    std::string m_scope;
    std::string m_ports = "22";
    std::vector<ScanRow> m_rows;
    std::string m_folderChoice;
    std::string m_username;
    bool m_trustKeys = true;
    bool m_scanning = false;
    bool m_scannedOnce = false;
    double m_fraction = 0;
    std::string m_progressText;
    std::string m_message;
    bool m_messageIsError = false;
    std::string m_emptyText = "Nothing scanned yet. Press Scan.";
    std::shared_ptr<Task> m_task;
    std::string m_prefilled;
    uint64_t m_nextObserver = 0;
    std::map<uint64_t, std::function<void()>> m_observers;
};

} // namespace ostrel::core
