#pragma once
// Ostrel's memory holds the person's secrets (a typed password, the vault's key, every secret
// it opened), so no mode of the program leaves it anywhere: no core file on a crash, which a
// core collector would keep or offer to upload, and no reading of it by other processes of the
// same account (/proc/<pid>/mem, ptrace), an AI tool's among them. The program's own crash
// handler still writes its small report (signal, address, frames).

#include <sys/resource.h>

#include <optional>

namespace ostrel::platform::CoreDumps {

// Makes this process not dumpable and its soft core limit 0. Process entry calls it first, in
// every mode, before anything is read. The kernel makes a program this process starts
// dumpable again when it is executed; /proc/<pid> of this process then belongs to root, which
// the process itself still reads.
void refuse();

// The core limit the process had before refuse(), nothing before it: a shell started in a
// terminal gets it back, so the person's `ulimit -c` there is their own.
std::optional<rlimit> inheritedLimit();

} // namespace ostrel::platform::CoreDumps
