#include "OstrelPlatform/LeavableRun.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::platform {

namespace {

// Never destroyed: an abandoned run may still end while the process exits.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool busy = false;
};

Gate& gate()
{
    static Gate* const shared = new Gate;
    return *shared;
}

struct Outcome {
    bool ended = false;
    std::exception_ptr failure;
};

} // namespace

void runLeavable(std::function<void()> work, const CancelToken& cancel, const std::string& cancelledSentence)
{
    Gate& shared = gate();
    std::unique_lock lock(shared.mutex);
    if (!shared.changed.wait(lock, cancel.stopToken(), [&] { return !shared.busy; }))
        throw CancelledError(cancelledSentence);
    shared.busy = true;
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([work = std::move(work), outcome, &shared]() mutable {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            work = nullptr;     // what it captured goes now, not when the caller wakes
            std::lock_guard ended(shared.mutex);
            outcome->ended = true;
            outcome->failure = failure;
            shared.busy = false;
            shared.changed.notify_all();
        }).detach();
    } catch (...) {
        shared.busy = false;
        throw;
    }
    if (!shared.changed.wait(lock, cancel.stopToken(), [&] { return outcome->ended; }))
        throw CancelledError(cancelledSentence);
    if (outcome->failure)
        std::rethrow_exception(outcome->failure);
}

} // namespace ostrel::platform
