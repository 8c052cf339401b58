#pragma once
// This account mapped to itself in the user namespace a process has just entered. The map
// lines are written out beforehand, from the ids this process runs as (inside, they read as
// the overflow id until mapped), so that writing them takes system calls alone and a child
// between fork and exec may.

namespace ostrel::platform {

class SelfMapping {
public:
    SelfMapping() noexcept;
    // Denies setgroups, then writes the uid and gid maps; false at the first write that fails,
    // with errno saying why.
    bool write() const noexcept;

private:
    char m_uidMap[32];
    char m_gidMap[32];
};

} // namespace ostrel::platform
