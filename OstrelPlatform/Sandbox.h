#pragma once
// The fence around a shell an AI tool runs on this computer: what it must not reach (the
// display, the session bus and keyring, Ostrel's own folders, the person's agents and other
// servers of their account) and how that is cut, as a plan that a child process carries out
// (SandboxEntry). Paths are hidden in a mount namespace of the shell's own: a folder gets an
// empty private one in its place, a socket of the person's account /dev/null; abstract sockets
// and signals are cut by a Landlock scope; the network stays. Roads no fence can cut without
// cutting the network (a display or bus reached over TCP) refuse the plan. `plan` is pure;
// `surroundings` reads this process's environment, Ostrel's folders and /proc/net/unix.

#include "OstrelPlatform/Error.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ostrel::platform::Sandbox {

class Refused : public Error {
    using Error::Error;
};

// What stays reachable inside, at its own path, though a folder above it is hidden: the
// fenced agent and git helper sockets that ask the person, the shell's own start-up hook.
struct Opening {
    std::string path;
    bool readOnly = false;
    bool operator==(const Opening&) const = default;
};

// A folder hidden behind an empty one of the shell's own; `mode` its permission bits.
struct EmptyFolder {
    std::string path;
    mode_t mode = 0700;
    bool operator==(const EmptyFolder&) const = default;
};

struct Plan {
    std::vector<EmptyFolder> emptied;           // none inside another
    std::vector<std::string> nulled;            // files (sockets, devices) with /dev/null in their place
    std::vector<Opening> openings;              // each inside an emptied folder
    std::vector<std::string> clearedVariables;  // taken out of the shell's environment
    // The terminals' folder (/dev/pts), given an instance of the shell's own: the person's other
    // terminals are theirs to read (what they type) and write, and a new one is made there.
    std::string terminals;
    bool operator==(const Plan&) const = default;
};

// The plan as the fenced shell's first step reads it (NamespaceEntry): NUL-ended fields, a
// tag and then the entry's own, since a path may hold any other byte. `decode` takes only
// what `encode` makes.
std::string encode(const Plan& plan);
std::optional<Plan> decode(std::string_view text);

// What the plan is made from.
struct Surroundings {
    std::map<std::string, std::string> environment;
    std::vector<std::string> ownFolders;      // Ostrel's own (data, settings, logs, private temporary)
    std::vector<std::string> runtimeFolders;  // $XDG_RUNTIME_DIR, /run/user/<uid>
    std::vector<std::string> otherFolders;    // the X and ICE socket folders, shared memory, the keyring's files, input devices
    std::vector<std::string> sockets;         // every socket bound to a path that this account owns
    std::vector<std::string> devices;         // devices that would let the shell type as the person
    std::vector<int> tcpDisplays;             // X displays of DISPLAY that also answer on loopback TCP
    std::string terminals;                    // the folder of this computer's terminals (/dev/pts)
};

// The variables a fenced shell never inherits: they name the display, the buses, agents and
// servers outside the fence. Clearing them is a courtesy to the programs inside; the mounts
// and the Landlock scope are what holds.
const std::vector<std::string>& clearedVariables();

// Paths must be absolute and resolved. Throws Refused with a clause-free sentence naming the
// road that cannot be cut.
Plan plan(const Surroundings& around, const std::vector<Opening>& openings);

Surroundings surroundings();

// Why AI tools get no shell on this computer (the kernel cannot fence one, or the desktop has a
// road no fence can cut), as one sentence; nothing when a fenced shell can be made. The kernel's
// answer is asked once per process.
std::optional<std::string> whyNot();

// The X display number DISPLAY names when it is one of this computer's sockets; the host when
// it is reached over the network (as "localhost:10.0" after ssh -X).
struct Display {
    std::optional<int> number;
    std::optional<std::string> host;
    std::optional<std::string> socket;   // "/path/to/socket:0" forms
};
std::optional<Display> parseDisplay(const std::string& text);

} // namespace ostrel::platform::Sandbox
