#include "Ostrel/Tabs/TabTerminal.h"

namespace ostrel::app {

Grid HeadlessTerminal::fit() const
{
    if (!m_emulator)
        return {};
    return {m_emulator->cols(), m_emulator->rows()};
}

std::string HeadlessTerminal::cursorRowText() const
{
    if (!m_emulator)
        return {};
    const int64_t row = m_emulator->scrollbackCount() + m_emulator->cursorY();
    return m_emulator->textBetween(row, 0, row, m_emulator->cols() - 1);
}

} // namespace ostrel::app
