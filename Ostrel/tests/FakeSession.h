#pragma once
// A session under the test's control: connect() waits for the test's verdict (or succeeds at
// once), written text is kept and may be echoed, and output and end events are sent from a
// thread of the test's choosing, as a real session's queue would.

#include "OstrelSessions/TerminalSession.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app::test {

class FakeSession : public sessions::TerminalSession {
public:
    enum class Connect { AtOnce, Wait };
    explicit FakeSession(Connect mode = Connect::AtOnce) : m_mode(mode) {}

    sessions::SessionState state() const override
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    void connect(const platform::CancelToken& = {}) override
    {
        std::unique_lock lock(m_mutex);
        m_state = sessions::SessionState::Connecting;
        m_changed.notify_all();
        if (m_mode == Connect::Wait)
            m_changed.wait(lock, [&] { return m_verdict.has_value() || m_closedCalls > 0; });
        // As a real session: a connect that a close overtook returns, on a session now closed.
        if (m_closedCalls > 0)
            return;
        if (m_verdict && *m_verdict) {
            std::string error = **m_verdict;
            m_state = sessions::SessionState::Closed;
            throw sessions::SessionError(error);
        }
        m_state = sessions::SessionState::Connected;
    }
    void write(const std::string& text) override
    {
        std::lock_guard lock(m_mutex);
        m_written += text;
        if (echo && output)
            output(text);
    }
    void resize(int cols, int rows) override
    {
        std::lock_guard lock(m_mutex);
        m_size = {cols, rows};
    }
    void close() override
    {
        std::lock_guard lock(m_mutex);
        ++m_closedCalls;
        m_state = sessions::SessionState::Closed;
        m_changed.notify_all();
    }
    void pauseReading() override {}
    void resumeReading() override {}

    // Lets a waiting connect() finish: nothing succeeds, a text fails with it.
    void finishConnect(std::optional<std::string> error = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        m_verdict = std::move(error);
        m_changed.notify_all();
    }
    bool waitUntilConnecting()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_state != sessions::SessionState::Created; });
    }
    std::string written() const
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }
    int closeCalls() const
    {
        std::lock_guard lock(m_mutex);
        return m_closedCalls;
    }
    std::pair<int, int> size() const
    {
        std::lock_guard lock(m_mutex);
        return m_size;
    }

    bool echo = false;

private:
    const Connect m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    sessions::SessionState m_state = sessions::SessionState::Created;
    std::optional<std::optional<std::string>> m_verdict;
    std::string m_written;
    int m_closedCalls = 0;
    std::pair<int, int> m_size{0, 0};
};

} // namespace ostrel::app::test
