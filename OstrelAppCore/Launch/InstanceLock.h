#pragma once
// One windowed copy per user: an exclusive flock on a small file in the data folder that also
// names the holder's process id. The lock dies with its descriptor, so a copy that crashed never
// blocks the next start. Dropping an InstanceLock keeps the lock until the process ends; only
// release() gives it up early.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::core {

class InstanceLock {
public:
    // "instance-" and the identifier, or "instance-dev" when there is none.
    static std::string name(const std::optional<std::string>& bundleIdentifier);
    // The lock file in the application's data folder: name() + ".lock".
    static std::string defaultPath(const std::optional<std::string>& bundleIdentifier);
    static std::unique_ptr<InstanceLock> tryAcquire(const std::string& path);
    // The process id written by the holder; nothing when nobody holds the lock or the file
    // cannot be opened; 0 when the holder's file holds no number within a second (a holder
    // that has just taken the lock writes it right after).
    static std::optional<int32_t> holder(const std::string& path);

    ~InstanceLock();            // keeps the descriptor, and so the lock
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    void release();
    const std::string& path() const { return m_path; }

private:
    InstanceLock(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd;
    std::string m_path;
};

} // namespace ostrel::core
