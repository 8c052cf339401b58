#pragma once
// What a session tab needs of its terminal view, so the tab stays free of the widget toolkit:
// the grid that fits the view, the text of the row under the cursor and taking the keyboard
// focus; the view reports typing, new grid sizes and focus through the three callbacks, which
// the tab sets. Main thread only.

#include "OstrelTerminal/TerminalEmulator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::app {

struct Grid {
    int64_t columns = 80;
    int64_t rows = 24;
    bool operator==(const Grid&) const = default;
};

class TabTerminal {
public:
    virtual ~TabTerminal() = default;

    virtual void attach(std::shared_ptr<terminal::TerminalEmulator> emulator) = 0;
    virtual Grid fit() const = 0;
    virtual std::string cursorRowText() const = 0;
    virtual void focus() = 0;

    std::function<void(const std::string& text)> send;
    std::function<void(int64_t columns, int64_t rows)> resized;
    std::function<void(bool focused)> focusChanged;
};

// A view without a window: the emulator's own grid, and the cursor row read from its screen.
// Used where no widget is shown (tests, a tab built before its window).
class HeadlessTerminal : public TabTerminal {
public:
    void attach(std::shared_ptr<terminal::TerminalEmulator> emulator) override { m_emulator = std::move(emulator); }
    Grid fit() const override;
    std::string cursorRowText() const override;
    void focus() override { ++focusRequests; }

    int focusRequests = 0;

private:
    std::shared_ptr<terminal::TerminalEmulator> m_emulator;
};

} // namespace ostrel::app
