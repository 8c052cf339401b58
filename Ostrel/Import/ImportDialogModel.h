#pragma once
// The client import dialog's state: the client rows found in PuTTY's sessions and the ssh
// config, the host keys of known_hosts with their states, what is ticked, and the import
// with its summary. Everything is read once when the dialog opens, on the one thread that
// reads for every import dialog (a dialog opened again while a cancelled reading winds down
// waits for it rather than starting a second), and the import reads its key files and lists
// the host keys to trust on a worker too before it saves clients and keys in one vault edit;
// meanwhile the status line tells how far it is and Cancel stops it. Only PuTTY exports the
// person adds bring further rows. Main thread.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Import/ClientImport.h"
#include "OstrelAppCore/Import/KnownHostsImport.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

class ImportDialogModel {
public:
    ImportDialogModel(std::shared_ptr<core::Workspace> workspace, core::ImportSources sources);
    ~ImportDialogModel();
    ImportDialogModel(const ImportDialogModel&) = delete;
    ImportDialogModel& operator=(const ImportDialogModel&) = delete;

    Published<std::vector<core::ImportCandidate>> candidates;
    Published<std::set<int64_t>> ticked;
    // The forwards (row id, index in the client's forwards) the person chose to start with
    // every connection on the address they were written with; none at first.
    Published<std::set<std::pair<int64_t, size_t>>> tickedForwards;
    Published<std::vector<std::string>> notes;
    Published<std::vector<core::KnownHostCandidate>> hostKeys;
    Published<std::set<std::string>> tickedKeys;
    Published<bool> showKeys{false};
    Published<std::string> status;
    Published<bool> statusIsError{false};
    Published<bool> finished{false};
    // The files are being read, or the chosen clients imported.
    Published<bool> working{false};
    // Told when an import ended with nothing to report, so the dialog closes.
    std::function<void()> closed;

    // Where "Add a PuTTY export file…" gets its file; the open panel by default.
    std::function<std::optional<std::filesystem::path>()> chooseExport;

    const core::ImportSources& sources() const { return m_sources; }
    std::vector<core::KnownHostCandidate> newKeys() const;
    std::string intro() const;
    std::string keysHeader() const;
    // "n more is/are already trusted in Ostrel.", or nothing when every key is new.
    std::optional<std::string> trustedLine() const;
    bool canImport() const { return !candidates->empty() || !newKeys().empty(); }

    void setTicked(int64_t id, bool on);
    void setForwardTicked(int64_t row, size_t forward, bool on);
    void setKeyTicked(const std::string& id, bool on);
    void addPuttyExport();
    void addExportFile(const std::filesystem::path& path);
    // Ticks every key that is new; a key that differs from the trusted one only by its own tick.
    void tickAllKeys(bool on);
    // Starts the import of what is ticked; `closed` is told at its end when nothing failed
    // and there is nothing to say.
    void run();
    // Stops what runs: rows still being read never appear and their reading ends, an import
    // not yet saved saves nothing.
    void cancel();

    // Where every dialog reads the files; a task queued behind its reading runs once that ends.
    static platform::SerialQueue& readingQueue();

private:
    void add(const std::vector<sessions::ImportedClient>& clients);
    void startReading();
    void finish(core::ClientImport::Plan plan);

    std::shared_ptr<core::Workspace> m_workspace;
    core::ImportSources m_sources;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    platform::CancelSource m_reading;
    // Work handed to other threads comes back only while this lives.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace ostrel::app
