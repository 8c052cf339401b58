#include "OstrelPhoneControl/AsyncGate.h"

namespace ostrel::phonecontrol {

void AsyncGate::acquire()
{
    std::unique_lock lock(m_lock);
    const uint64_t mine = m_nextTicket++;
    m_turn.wait(lock, [&] { return m_serving == mine; });
}

void AsyncGate::release()
{
    {
        std::lock_guard lock(m_lock);
        ++m_serving;
    }
    m_turn.notify_all();
}

} // namespace ostrel::phonecontrol
