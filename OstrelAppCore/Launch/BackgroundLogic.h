#pragma once
// The rules and texts of the tray mode: what counts as open work, when closing the window only
// hides it, the tray item's status line and tooltip, the one-time hint, and the question asked
// before quitting or locking while work is open. Pure values; usable on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct OpenWork {
    std::vector<std::string> aiSessions;   // sessions an AI tool opened that are still open
    std::vector<std::string> tunnels;      // one description per open tunnel
    std::vector<std::string> transfers;    // one label per copy in progress
    std::vector<std::string> unsavedFiles; // one title per editor window with unsaved edits

    static OpenWork none() { return {}; }
    bool any() const { return !aiSessions.empty() || !tunnels.empty() || !transfers.empty() || !unsavedFiles.empty(); }
    bool operator==(const OpenWork&) const = default;
};

namespace BackgroundLogic {
    inline constexpr const char* hintTitle = "Ostrel is still running in the system tray";
    inline constexpr const char* hintText =
        "Click the Ostrel icon in the system tray to open it again. Its menu has Lock and Quit.";

    // What closing the last window meets.
    struct CloseState {
        bool menuBarAvailable = false;   // the tray item is shown
        bool keepRunning = false;        // the person's setting
        bool quitting = false;
        bool signedIn = false;
        bool waitsWhenLocked = false;    // locked, the application waits in the tray for a sign-in
        bool sessionEnding = false;      // the desktop session is ending
    };
    bool shouldHideOnClose(const CloseState& state);
    bool quitsAfterLastWindowClosed(bool hiddenToMenuBar);
    std::optional<std::string> quitQuestion(const OpenWork& work, bool sessionEnding);
    std::optional<std::string> confirmText(const OpenWork& work, std::string_view action);
    std::string status(bool signedIn, const OpenWork& work);
    std::string tooltip(bool signedIn, const OpenWork& work);
    std::string aiToolsLine(bool on);
    std::string plural(size_t count, std::string_view word);
} // namespace BackgroundLogic

} // namespace ostrel::core
