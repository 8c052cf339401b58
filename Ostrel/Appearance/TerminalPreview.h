#pragma once
// What a terminal looks like under one appearance: a real terminal view on a 64 x 6 emulator,
// fed a fixed sample once (prompt colours, a coloured listing, log levels, text attributes) and
// only restyled afterwards. No session is behind it, and it takes neither mouse nor keyboard.
// Main thread.

#include "OstrelTerminal/TerminalAppearance.h"

#include <QWidget>

#include <memory>
#include <string>

namespace ostrel::terminal {
class TerminalEmulator;
class TerminalView;
}

namespace ostrel::app {

class TerminalPreview : public QWidget {
public:
    explicit TerminalPreview(const terminal::TerminalAppearance& appearance, QWidget* parent = nullptr);

    void setAppearance(const terminal::TerminalAppearance& appearance);
    terminal::TerminalView* view() const { return m_view; }
    const std::shared_ptr<terminal::TerminalEmulator>& emulator() const { return m_emulator; }

    // The five sample lines as one piece of terminal output.
    static std::string sample();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    terminal::TerminalView* m_view;
    std::shared_ptr<terminal::TerminalEmulator> m_emulator;
};

} // namespace ostrel::app
