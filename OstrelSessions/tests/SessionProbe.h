#pragma once
// Collects what a session reports, for tests to wait on with a deadline.

#include "OstrelSessions/TerminalSession.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::sessions::test {

class SessionProbe {
public:
    void attach(TerminalSession& session)
    {
        session.output = [this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_output += text;
            m_outputThreads.push_back(std::this_thread::get_id());
            m_changed.notify_all();
        };
        session.closed = [this](const SessionClosed& event) {
            std::lock_guard lock(m_mutex);
            m_closed.push_back(event);
            m_closedThreads.push_back(std::this_thread::get_id());
            m_outputAtClose.push_back(m_output);
            m_changed.notify_all();
        };
    }
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_output.find(needle) != std::string::npos; });
    }
    bool waitForClosed(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return !m_closed.empty(); });
    }
    std::string output()
    {
        std::lock_guard lock(m_mutex);
        return m_output;
    }
    std::vector<SessionClosed> closedEvents()
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::vector<std::thread::id> outputThreads()
    {
        std::lock_guard lock(m_mutex);
        return m_outputThreads;
    }
    std::vector<std::thread::id> closedThreads()
    {
        std::lock_guard lock(m_mutex);
        return m_closedThreads;
    }
    std::string outputAtClose()
    {
        std::lock_guard lock(m_mutex);
        return m_outputAtClose.empty() ? std::string() : m_outputAtClose[0];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    std::vector<SessionClosed> m_closed;
    std::vector<std::thread::id> m_outputThreads, m_closedThreads;
    std::vector<std::string> m_outputAtClose;
};

} // namespace ostrel::sessions::test
