#pragma once
// What waits for a session's writer, and when reading must stop for it. A peer that keeps
// asking (telnet negotiation, the status queries a terminal answers) and never reads the
// answers would otherwise grow the queue without end. Past Max bytes the session stops
// reading until the writer has sent half of them; the peer's data waits in the transport
// meanwhile, so nothing is lost. Not locked: its session guards it with its own mutex.

#include <cstddef>

namespace ostrel::sessions {

class WriteBacklog {
public:
    static constexpr size_t Max = size_t{1} << 20;

    // Each is true when it changed whether reading is held.
    bool add(size_t count)
    {
        m_bytes += count;
        if (m_held || m_bytes <= Max)
            return false;
        m_held = true;
        return true;
    }
    bool remove(size_t count)
    {
        m_bytes -= count;
        if (!m_held || m_bytes > Max / 2)
            return false;
        m_held = false;
        return true;
    }

    size_t bytes() const { return m_bytes; }
    bool holdsReading() const { return m_held; }

private:
    size_t m_bytes = 0;
    bool m_held = false;
};

} // namespace ostrel::sessions
