#pragma once
// Children whose sessions went away before they ended. Each was hung up already; it is given
// a short time to end on its own, then it and whatever it started are ended (ProcessTree), and
// it is reaped. Each waits on a thread of its own, so one that lingers delays no other. Before
// the process exits, the waits still running are given a bounded time to finish.

#include <chrono>

#include <sys/types.h>

namespace ostrel::sessions::AbandonedChildren {

// How long a child that was hung up may take to end before it is ended.
inline constexpr std::chrono::milliseconds HangUpGrace{1500};
// How long the process's exit waits for the children still being ended.
inline constexpr std::chrono::milliseconds ExitWait{4000};

// Takes over `child`, an unreaped child of this process that was just hung up.
void take(pid_t child);

// Waits up to `limit` until every child taken so far is ended and reaped; true when none is
// left.
bool drain(std::chrono::milliseconds limit);

} // namespace ostrel::sessions::AbandonedChildren
