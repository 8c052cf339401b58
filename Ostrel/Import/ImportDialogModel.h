#pragma once
// The client import dialog's state: the client rows found in PuTTY's sessions and the ssh
// config, the host keys of known_hosts with their states, what is ticked, and the import
// with its summary. Everything is read once when the dialog opens; only PuTTY exports the
// person adds bring further rows. Main thread.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Import/ClientImport.h"
#include "OstrelAppCore/Import/KnownHostsImport.h"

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
    // True when the dialog should close at once.
    bool run();

private:
    void add(const std::vector<sessions::ImportedClient>& clients);
    void loadHostKeys();

    std::shared_ptr<core::Workspace> m_workspace;
    core::ImportSources m_sources;
};

} // namespace ostrel::app
