#pragma once
// The per-user settings file: one JSON object in settings.json, read once on first use and
// written whole after every change. It belongs to this computer and account (the vault's own
// settings map travels with the vault). One lock guards everything; observers run after a
// change on the changing thread, outside the lock. No read or write failure is reported: the
// values in memory are always the answer.

#include "OstrelAppCore/Settings/TerminalLook.h"
#include "OstrelData/Guid.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class AppSettings {
public:
    using ObserverId = data::Guid;
    static constexpr std::array<const char*, 3> themes{"dark", "light", "system"};

    // No path: settings.json in the application's configuration folder ($XDG_CONFIG_HOME/
    // Ostrel); a file left in the data folder by an earlier version is moved there when it is
    // first read. Nothing is read yet.
    explicit AppSettings(std::optional<std::filesystem::path> file = std::nullopt);
    // Settings that live only in memory, read from and written to no file (the demo's).
    struct InMemory {};
    explicit AppSettings(InMemory);
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    // Empty for settings in memory.
    const std::filesystem::path& file() const { return m_path; }

    std::string theme();
    void setTheme(std::string theme);                  // anything outside `themes` is "dark"
    TerminalLook terminalDefaults();
    void setTerminalDefaults(TerminalLook look);
    std::optional<TerminalLook> clientLook(const data::Guid& client);
    // No look, or an empty one, removes the client's entry. The empty Guid is ignored.
    void setClientLook(const data::Guid& client, std::optional<TerminalLook> look);
    terminal::TerminalAppearance appearance(const std::optional<data::Guid>& client, std::string_view appTheme);

    bool autocompleteDetail();
    void setAutocompleteDetail(bool value);
    bool aiOfferDone();
    void setAiOfferDone(bool value);
    bool claudeAlwaysAsked();
    void setClaudeAlwaysAsked(bool value);
    std::vector<std::string> claudeAlwaysAdded();
    void setClaudeAlwaysAdded(std::vector<std::string> value);
    bool closeKeepsRunning();
    void setCloseKeepsRunning(bool value);
    bool trayHintDone();
    void setTrayHintDone(bool value);
    bool crashReports();
    void setCrashReports(bool value);
    // Made (a random lower-case UUID) and saved on first use, without notifying observers.
    std::string crashReportId();

    ObserverId observe(std::function<void()> callback);
    void removeObserver(const ObserverId& id);

    // Told, outside the lock, when a change could not be written (a full disk): it holds in
    // memory for the run, and the next change tries again. Set before the first change.
    static constexpr const char* saveFailedText =
        "Ostrel couldn't save its settings, as the disk is full or the settings folder can't be written. Your "
        "change holds until Ostrel quits; free some space and it is saved with your next change.";
    std::function<void(const std::string& sentence)> onSaveFailed;

private:
    struct Values {
        bool autocompleteDetail = true;
        std::string theme = "dark";
        TerminalLook terminal;
        std::map<std::string, TerminalLook> clients;    // lower-case Guid text -> look, never empty
        bool aiOfferDone = false;
        bool claudeAlwaysAsked = false;
        std::vector<std::string> claudeAlwaysAdded;
        bool closeKeepsRunning = true;
        bool trayHintDone = false;
        bool crashReports = true;
        std::string crashReportId;
    };

    void loadLocked();
    // False when the file could not be written.
    bool saveLocked() const;
    template <class T> T get(T Values::*field);
    template <class T> void set(T Values::*field, T value);
    // Runs `change` under the lock; when it reports a change, saves and then notifies.
    void update(const std::function<bool(Values&)>& change);

    std::mutex m_mutex;   // guards everything below
    const std::filesystem::path m_path;
    const std::optional<std::filesystem::path> m_earlierPath;   // where earlier versions kept it
    bool m_loaded = false;
    Values m_values;
    std::map<ObserverId, std::function<void()>> m_observers;
};

} // namespace ostrel::core
