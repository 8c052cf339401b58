#pragma once
// Linux user namespaces as a fence around processes that must not pass for this process's own:
// a process started in a user namespace of its own, and everything it starts however it
// detaches (a new session, a double fork), stays in it or in a namespace nested in it, and no
// process there can leave. A namespace is named by its inode on the namespace file system.

#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace ostrel::platform::UserNamespaces {

using Id = uint64_t;

// The namespace this process runs in.
std::optional<Id> own();
// The namespace process `pid` runs in.
std::optional<Id> of(pid_t pid);
// The namespace `pid` runs in and every one above it, innermost first, up to but not
// including this process's own: empty for a process of this process's namespace. Nothing when
// the process cannot be looked at (gone, or out of reach), or when its namespace is not
// inside this process's own. A process that is not dumpable, whose namespace is closed to
// others, is looked at through its uid_map: one of the initial namespace, when this process
// runs there too, is this process's own; any other is out of reach.
std::optional<std::vector<Id>> chainOf(pid_t pid);

} // namespace ostrel::platform::UserNamespaces
