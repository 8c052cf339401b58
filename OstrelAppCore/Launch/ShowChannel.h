#pragma once
// How a second start asks the running copy to show its window: a one-line message on a
// per-user Unix socket beside the instance lock, answered with one line once the window is up.
// Only peers of the same user are heard.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::core {

class ShowChannel {
public:
    // "ostrel.show." + the lock's name.
    static std::string notificationName(const std::string& lockName);
    // "<lock name>.sock" in the session's runtime folder ($XDG_RUNTIME_DIR), or in the data
    // folder beside the lock when there is none.
    static std::string socketPath(const std::string& lockName);
    enum class Answer {
        shown,      // the running copy showed its window
        nobody,     // no copy listens
        silent,     // a copy listens but did not show its window within `wait`
    };
    // Posts the notification and waits up to `wait` for the answer.
    static Answer post(const std::string& lockName, std::chrono::milliseconds wait = std::chrono::seconds(5));

    // Listens for the notification and calls `onShow` (on the channel's own thread) for each;
    // it returns whether the window was shown, which the caller is told. Throws when another
    // live copy already listens.
    ShowChannel(const std::string& lockName, std::function<bool()> onShow);
    ~ShowChannel();                       // stops listening and removes the socket file
    ShowChannel(const ShowChannel&) = delete;
    ShowChannel& operator=(const ShowChannel&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::core
