#pragma once
// The new recovery key dialog's state and steps: check the vault password, make a key, let the
// person copy or save it, and only after the tick re-seal the vault under it. The key lives only
// here until it is in use; it leaves through the clipboard (marked secret) or a file the person
// asks for. Main thread only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::app {

class AppState;

class NewRecoveryKeyModel : public std::enable_shared_from_this<NewRecoveryKeyModel> {
public:
    explicit NewRecoveryKeyModel(std::weak_ptr<AppState> app) : m_app(std::move(app)) {}

    std::string password;
    std::optional<std::string> key;
    bool saved = false;
    bool ticked = false;
    std::string status;
    bool isError = false;
    bool busy = false;
    // Runs after every change the dialog shows.
    std::function<void()> changed;

    // Checks the password off the main thread; the answer comes back on it.
    void make();
    void copy();
    void download();
    void finish();
    void cancel();
    void setTicked(bool on);

    // The text of the saved key file, ending in a line feed.
    static std::string fileText(const std::string& key, const std::string& account,
                                std::chrono::system_clock::time_point now);

private:
    void announce();
    std::weak_ptr<AppState> m_app;
};

} // namespace ostrel::app
