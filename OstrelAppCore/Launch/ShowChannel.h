#pragma once
// How a second start asks the running copy to show its window: a one-line message on a
// per-user Unix socket beside the instance lock. Only peers of the same user are heard.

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
    // Posts the notification; false when no copy listens.
    static bool post(const std::string& lockName);

    // Listens for the notification and calls `onShow` (on the channel's own thread) for each.
    // Throws when another live copy already listens.
    ShowChannel(const std::string& lockName, std::function<void()> onShow);
    ~ShowChannel();                       // stops listening and removes the socket file
    ShowChannel(const ShowChannel&) = delete;
    ShowChannel& operator=(const ShowChannel&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::core
