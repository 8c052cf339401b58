#include "OstrelSessions/Local/AbandonedChildren.h"

#include "OstrelPlatform/ProcessTree.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::sessions::AbandonedChildren {

namespace {

struct Pending {
    std::mutex mutex;           // guards count
    std::condition_variable done;
    size_t count = 0;
};

// Never destroyed: the waiting threads may outlive every static of the process.
Pending& pending()
{
    static auto* state = new Pending;
    return *state;
}

pid_t owner()
{
    static const pid_t pid = ::getpid();
    return pid;
}

void endAndReap(pid_t child)
{
    if (!platform::ProcessTree::waitForEnd(child, HangUpGrace))
        platform::ProcessTree::end(child);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    auto& state = pending();
    std::lock_guard lock(state.mutex);
    --state.count;
    state.done.notify_all();
}

} // namespace

void take(pid_t child)
{
    if (child <= 0)
        return;
    owner();
    static const bool waitsAtExit = [] {
        // Not in a forked copy that exits: the threads it would wait for are not its own.
        std::atexit([] {
            if (::getpid() == owner())
                drain(ExitWait);
        });
        return true;
    }();
    (void)waitsAtExit;
    {
        auto& state = pending();
        std::lock_guard lock(state.mutex);
        ++state.count;
    }
    try {
        std::thread(endAndReap, child).detach();
    } catch (const std::system_error&) {
        endAndReap(child);   // no thread to be had: here, then
    }
}

bool drain(std::chrono::milliseconds limit)
{
    auto& state = pending();
    std::unique_lock lock(state.mutex);
    return state.done.wait_for(lock, limit, [&] { return state.count == 0; });
}

} // namespace ostrel::sessions::AbandonedChildren
