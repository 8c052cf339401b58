#pragma once
// A tab's session output waiting for the main thread: appended on the session's reader queue,
// taken whole by the tab's flush, with at most one flush waiting. It is bounded: once the
// waiting text reaches the limit the session's reading is paused, and the flush that drains
// it resumes reading, so a program that prints without end cannot fill memory while the main
// thread is busy. The one lock guards every field; pause and resume are called under it so
// a resume can never overtake the pause it answers.

#include "OstrelSessions/TerminalSession.h"

#include <memory>
#include <mutex>
#include <string>

namespace ostrel::app {

class PendingOutput {
public:
    static constexpr size_t DefaultLimit = 4 * 1024 * 1024;

    explicit PendingOutput(size_t limit = DefaultLimit) : m_limit(limit) {}

    // Appends; true when the caller must schedule a flush (none was scheduled). Reaching the
    // limit pauses `source`'s reading.
    bool add(const std::string& text, const std::shared_ptr<sessions::TerminalSession>& source);
    // Everything waiting, emptied; the next add schedules again. Resumes a paused reader.
    std::string take();

    size_t size() const;
    size_t limit() const { return m_limit; }
    bool isPaused() const;

private:
    const size_t m_limit;
    mutable std::mutex m_mutex;     // guards every field below
    std::string m_text;
    bool m_scheduled = false;
    std::weak_ptr<sessions::TerminalSession> m_paused;
    bool m_isPaused = false;
};

} // namespace ostrel::app
