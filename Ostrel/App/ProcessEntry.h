#pragma once
// The decision a process makes before any window exists: run a helper role, hand over to the
// copy that already runs for this user (which then shows its window), or start windowed with
// the instance lock held. Two copies never run on one vault: a start that would open it takes
// the lock or does not start.

#include "Ostrel/App/CommandLineModes.h"
#include "OstrelAppCore/Launch/InstanceLock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

struct StartDecision {
    // Set: end the process with this status (a helper ran, or a running copy was asked to show).
    std::optional<int> exitStatus;
    // The lock this windowed copy holds for its life; none for the demo, which opens no vault.
    std::unique_ptr<core::InstanceLock> lock;
    bool background = false;           // start hidden in the tray
    // Set with an exit status: what the person is told in a window too, as a start from the
    // desktop has no terminal for its standard error.
    std::optional<std::string> notice;
};

namespace ProcessEntry {
    // Opens /dev/null on each of standard input, output and error that was closed at start. A
    // descriptor the process opens later would otherwise take that number, and a helper role
    // would read its own socket or event as the caller's input (the browser host then waited
    // for ever). Run first in main, before anything opens a descriptor.
    void holdStandardDescriptors();
    // The name of this application's instance lock and hand-over channel.
    std::string lockName();
    // The text of --help.
    std::string usage();
    // What is wrong with a windowed start's arguments (the program path left out): an option
    // nobody knows, a stray word, or an option without its value; nothing when all is well.
    std::optional<std::string> unknownArgument(const std::vector<std::string>& arguments);
    // `arguments` is the whole command line, program path first. Helper roles come first, then
    // --help and --version (to standard output, status 0), then a refusal of unknown arguments
    // (one line to standard error, status 2), then the lock.
    StartDecision decide(const std::vector<std::string>& arguments, const ModeConsole& console);
} // namespace ProcessEntry

} // namespace ostrel::app
