#pragma once
// Carrying out a Sandbox::Plan in the fenced shell's first step (NamespaceEntry), a fresh
// image of the program: only a process that is dumpable may map its own namespace, and the
// program itself never is. Everything is prepared beforehand, so enter() makes only system
// calls (async-signal-safe): a
// user, a mount and an IPC namespace of its own (this user mapped to itself), a session keyring of its
// own, the plan's folders emptied and files nulled with its openings put back, then no way to
// gain a capability again (no new privileges, an empty bounding set, nothing inheritable) and a
// Landlock domain that cuts abstract Unix sockets and signals to everything outside it.
//
// Mounts made in that namespace cannot be undone from inside it: nothing there holds a
// capability once the shell starts, and a namespace nested in it sees them locked.

#include "OstrelPlatform/Sandbox.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

class SandboxEntry {
public:
    explicit SandboxEntry(const Sandbox::Plan& plan);

    // The plan as the step reads it (Sandbox::encode).
    const std::string& encodedPlan() const { return m_encoded; }

    // In the step, before anything else. 0 once inside, else the errno of the step that
    // failed, whose number currentStep() gives for the step to report.
    int enter() noexcept;
    size_t currentStep() const noexcept { return m_at; }
    // What a step does, for the parent's log.
    const std::string& stepName(size_t step) const;

    // Why this kernel cannot fence a shell, as one sentence; asked once per process by
    // entering a plan in the step, started with no program.
    static std::optional<std::string> kernelRefusal();
    // The Landlock version the kernel speaks (0: none).
    static int landlockVersion();
    static constexpr int NeededLandlock = 6;   // the first with scopes

private:
    enum class Kind : uint8_t { Clone, Null, Empty, MakeFolder, Place, Terminals };
    struct Step {
        Kind kind;
        std::string path;
        std::string options;       // tmpfs options for Empty
        size_t slot = 0;           // the cloned tree for Clone and Place
        bool readOnly = false;     // Clone
        size_t folder = 0;         // Place, MakeFolder: the Empty step they go into
    };

    int run(size_t index) noexcept;

    std::vector<Step> m_steps;
    std::vector<std::string> m_names;
    std::vector<int> m_slots;           // the child's own copy is written
    std::vector<char> m_emptied;        // per step: an Empty step that found its folder (the child's copy)
    std::string m_uidMap, m_gidMap;
    std::string m_encoded;
    size_t m_at = 0;
};

} // namespace ostrel::platform
