#pragma once
// A read watcher on a file descriptor: while the descriptor is readable (data, end of file, a
// hang-up or an error), onReadable runs on the given SerialQueue, and not again until it has
// returned, so a handler that reads only part of what is waiting is simply called once more.
// Made for Writable, it watches for room to write instead (and a hang-up or an error), which a
// writer suspends while it has nothing waiting. One shared thread polls every watched
// descriptor.
//
// cancel() stops the calls: once it returns no handler runs and none will start (called from
// inside the handler it returns at once, the handler finishing as usual). onCancel then runs
// once on the queue, after the last handler; it is where the owner closes the descriptor, which
// the watcher never closes itself. Any thread; the queue must outlive the watcher.

#include <cstdint>
#include <functional>
#include <memory>

namespace ostrel::platform {

class SerialQueue;

class FdWatcher {
public:
    enum class Event : uint8_t { Readable, Writable };

    // Watching starts at once.
    FdWatcher(int fd, SerialQueue& queue, std::function<void()> onReadable,
              std::function<void()> onCancel = {});
    FdWatcher(int fd, SerialQueue& queue, Event event, std::function<void()> onReady,
              std::function<void()> onCancel = {});
    ~FdWatcher();                   // cancels
    FdWatcher(const FdWatcher&) = delete;
    FdWatcher& operator=(const FdWatcher&) = delete;

    // Back-pressure: no handler starts while suspended; pending input is kept by the descriptor
    // and reported after resume().
    void suspend();
    void resume();
    void cancel();
    bool isCancelled() const;
    int fd() const;

    struct Registration;

private:
    std::shared_ptr<Registration> m_registration;
};

} // namespace ostrel::platform
