#include "Ostrel/Tabs/TabTerminalView.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelTerminalView/TerminalView.h"

namespace ostrel::app {

TabTerminalView::TabTerminalView() : m_widget(new terminal::TerminalView())
{
    m_widget->resize(800, 480);
    m_widget->send = [this](const std::string& text) {
        if (send)
            send(text);
    };
    m_widget->resized = [this](int64_t columns, int64_t rows) {
        if (resized)
            resized(columns, rows);
    };
    m_widget->focusChanged = [this](bool focused) {
        if (focusChanged)
            focusChanged(focused);
    };
    m_widget->confirmPaste = [](const terminal::KeyEncoder::PasteShape& shape) {
        return Prompts::approve(pasteQuestion(shape), pasteDetail(shape), "Paste", Destructive::No);
    };
}

std::string TabTerminalView::pasteQuestion(const terminal::KeyEncoder::PasteShape& shape)
{
    if (shape.lines > 1)
        return "Paste " + std::to_string(shape.lines) + " lines?";
    if (shape.breaks > 0)
        return "Paste 1 line?";
    return "Paste a line with control characters?";
}

std::string TabTerminalView::pasteDetail(const terminal::KeyEncoder::PasteShape& shape)
{
    if (shape.lines > 1)
        return "They will run as commands.";
    if (shape.breaks > 0)
        return "It ends with a line break, so it will run as a command.";
    return "They act as the keys they stand for.";
}

TabTerminalView::~TabTerminalView()
{
    if (!m_widget)
        return;
    m_widget->send = nullptr;
    m_widget->resized = nullptr;
    m_widget->focusChanged = nullptr;
    m_widget->confirmPaste = nullptr;
    if (!m_widget->parent())
        delete m_widget.data();
}

void TabTerminalView::attach(std::shared_ptr<terminal::TerminalEmulator> emulator)
{
    if (m_widget)
        m_widget->attach(std::move(emulator));
}

Grid TabTerminalView::fit() const
{
    if (!m_widget)
        return {};
    const auto grid = m_widget->fit();
    return {grid.cols, grid.rows};
}

std::string TabTerminalView::cursorRowText() const
{
    return m_widget ? m_widget->cursorRowText() : std::string();
}

void TabTerminalView::focus()
{
    if (m_widget)
        m_widget->setFocus(Qt::OtherFocusReason);
}

} // namespace ostrel::app
