#include "Ostrel/Tabs/PendingOutput.h"

namespace ostrel::app {

bool PendingOutput::add(const std::string& text, const std::shared_ptr<sessions::TerminalSession>& source)
{
    std::lock_guard lock(m_mutex);
    m_text += text;
    if (m_text.size() >= m_limit && !m_isPaused && source) {
        source->pauseReading();
        m_paused = source;
        m_isPaused = true;
    }
    if (m_scheduled)
        return false;
    m_scheduled = true;
    return true;
}

std::string PendingOutput::take()
{
    std::lock_guard lock(m_mutex);
    std::string text;
    text.swap(m_text);
    m_scheduled = false;
    if (m_isPaused) {
        if (auto session = m_paused.lock())
            session->resumeReading();
        m_paused.reset();
        m_isPaused = false;
    }
    return text;
}

size_t PendingOutput::size() const
{
    std::lock_guard lock(m_mutex);
    return m_text.size();
}

bool PendingOutput::isPaused() const
{
    std::lock_guard lock(m_mutex);
    return m_isPaused;
}

} // namespace ostrel::app
