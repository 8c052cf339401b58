#pragma once
// The shells offered for local terminals: the person's login shell first, then those listed in
// /etc/shells, then a few known install places; each file name once (the first path wins),
// only programs that exist and can run, and never csh, tcsh, ksh, dash, a restricted shell or
// a program that is no shell (tmux, screen).

#include "OstrelSessions/Local/LocalShellSession.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {

struct LocalShellProfile {
    std::string id;                         // the program's file name, "bash"
    std::string name;                       // shown to the person
    std::string executable;
    std::vector<std::string> arguments;

    LocalShellOptions options(int64_t cols, int64_t rows, std::optional<std::string> workingDirectory) const;
    bool operator==(const LocalShellProfile&) const = default;
};

// Where shells are looked for; the system's by default.
struct ShellSources {
    std::optional<std::string> loginShell;  // from the user database
    std::string shellsFile = "/etc/shells";
    std::vector<std::string> knownPlaces;

    static ShellSources system();
};

struct LocalShells {
    static std::vector<LocalShellProfile> discover(const ShellSources& sources = ShellSources::system());
    // The first discovered shell, else /bin/sh (the fallback login shell on Linux).
    static LocalShellProfile defaultProfile(const ShellSources& sources = ShellSources::system());
};

} // namespace ostrel::sessions
