#pragma once
// What the completion controller needs of a tab's terminal on screen and of the main loop,
// so the controller stays free of the widget toolkit: the ghost text, the rows it reads, the
// popup's visibility, size and place in the view's coordinates (y grows downward), the keys
// the view lets it see first, and timers on the main thread. Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::app {

// A key press as the controller sees it: Qt key values, folded to what the key table needs.
struct CompletionKey {
    enum class Key : uint8_t { space, letterI, returnKey, enter, tab, backtab, escape, down, up, right, other };
    Key key = Key::other;
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool meta = false;

    bool noModifiers() const { return !shift && !control && !alt && !meta; }
    bool controlOnly() const { return control && !shift && !alt && !meta; }
};

struct PopupPoint {
    double x = 0;
    double y = 0;
};

struct PopupSize {
    double width = 0;
    double height = 0;
};

class CompletionSurface {
public:
    virtual ~CompletionSurface() = default;

    virtual std::string ghostText() const = 0;
    virtual void setGhostText(const std::string& text) = 0;
    // What the screen shows just before the cursor, where a typed line ends.
    virtual std::string textBeforeCursor() const = 0;
    // The last `lines` rows of scroll-back and screen, trimmed, blank rows left out.
    virtual std::string recentText(int64_t lines) const = 0;
    virtual bool isScrolledBack() const = 0;

    virtual bool popupVisible() const = 0;
    virtual void hidePopup() = 0;
    // Makes the popup visible and gives the size its content asks for.
    virtual PopupSize showPopup() = 0;
    virtual void placePopup(double x, double y, double width, double height) = 0;
    // The left edge of the cursor's cell and the bottom of its row.
    virtual PopupPoint cursorAnchor() const = 0;
    virtual PopupSize bounds() const = 0;
    virtual double cellHeight() const = 0;

    // Sees every key press before the terminal encodes it; true takes the press.
    virtual void setKeyFilter(std::function<bool(const CompletionKey&)> filter) = 0;
};

// Work run once on the main thread after a delay; destroying the handle cancels it.
class MainTimers {
public:
    struct Pending {
        virtual ~Pending() = default;
    };
    virtual ~MainTimers() = default;
    virtual std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

} // namespace ostrel::app
