#pragma once
// The session tab's terminal on screen: the terminal widget behind the tab's view interface.
// The widget lives as long as this object unless a layout has taken it as a child, in which
// case its parent deletes it. Main thread only.

#include "Ostrel/Tabs/TabTerminal.h"
#include "OstrelTerminal/PasteShape.h"

#include <QPointer>

namespace ostrel::terminal {
class TerminalView;
}

namespace ostrel::app {

class TabTerminalView : public TabTerminal {
public:
    TabTerminalView();
    ~TabTerminalView() override;

    terminal::TerminalView* widget() const { return m_widget; }

    void attach(std::shared_ptr<terminal::TerminalEmulator> emulator) override;
    Grid fit() const override;
    std::string cursorRowText() const override;
    void focus() override;
    // The question before an unbracketed paste of several lines or with control characters.
    static std::string pasteQuestion(const terminal::KeyEncoder::PasteShape& shape);
    static std::string pasteDetail(const terminal::KeyEncoder::PasteShape& shape);

private:
    QPointer<terminal::TerminalView> m_widget;
};

} // namespace ostrel::app
