#include "OstrelPlatform/SandboxEntry.h"

#include "OstrelPlatform/NamespaceEntry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

// The kernel's interfaces, spelled out here: Debian 12's headers predate them.
struct LandlockRuleset {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};
constexpr uint32_t LandlockVersionFlag = 1U << 0;
constexpr uint64_t ScopeAbstractUnixSocket = 1U << 0;
constexpr uint64_t ScopeSignal = 1U << 1;

struct MountAttributes {
    uint64_t set;
    uint64_t clear;
    uint64_t propagation;
    uint64_t userNamespace;
};
constexpr unsigned OpenTreeClone = 1;
constexpr unsigned MoveMountEmptyPath = 0x4;
constexpr uint64_t MountReadOnly = 0x1;
constexpr int JoinSessionKeyring = 1;
constexpr int LastCapability = 63;

constexpr unsigned long TmpfsFlags = MS_NOSUID | MS_NODEV;
constexpr const char* TmpfsLimits = "size=64m,nr_inodes=16384";
// The shell's own terminal stays its descriptors and /dev/tty; /dev/ptmx makes new ones here.
constexpr unsigned long TerminalsFlags = MS_NOSUID | MS_NOEXEC;
constexpr const char* TerminalsOptions = "newinstance,ptmxmode=0666,mode=0620";

bool writeWhole(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t length = std::strlen(text);
    const bool whole = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return whole;
}

int failure()
{
    return errno ? errno : EPERM;
}

// No capability is left, nor can one be gained by exec: a root shell in the namespace is as
// powerless in it as any other user.
int dropCapabilities() noexcept
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failure();
    for (int capability = 0; capability <= LastCapability; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL)
            return failure();
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failure();
    return 0;
}

int clearCapabilitySets() noexcept
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    return ::syscall(SYS_capset, &header, none) == 0 ? 0 : failure();
}

int restrictToDomain() noexcept
{
    const LandlockRuleset ruleset{0, 0, ScopeAbstractUnixSocket | ScopeSignal};
    const int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (fd < 0)
        return failure();
    const int result = static_cast<int>(::syscall(SYS_landlock_restrict_self, fd, 0));
    const int error = failure();
    ::close(fd);
    return result == 0 ? 0 : error;
}

bool isWithin(const std::string& path, const std::string& folder)
{
    return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

} // namespace

SandboxEntry::SandboxEntry(const Sandbox::Plan& plan)
    : m_encoded(Sandbox::encode(plan))
{
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(::geteuid()), unsigned(::geteuid()));
    m_uidMap = map;
    std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(::getegid()), unsigned(::getegid()));
    m_gidMap = map;
    m_slots.assign(plan.openings.size(), -1);
    for (size_t i = 0; i < plan.openings.size(); ++i)
        m_steps.push_back({Kind::Clone, plan.openings[i].path, {}, i, plan.openings[i].readOnly, 0});
    for (const auto& file : plan.nulled)
        m_steps.push_back({Kind::Null, file, {}, 0, false, 0});
    std::vector<size_t> emptySteps;
    for (const auto& folder : plan.emptied) {
        char options[96];
        std::snprintf(options, sizeof options, "mode=%04o,%s", unsigned(folder.mode & 07777), TmpfsLimits);
        emptySteps.push_back(m_steps.size());
        m_steps.push_back({Kind::Empty, folder.path, options, 0, false, 0});
    }
    for (size_t i = 0; i < plan.openings.size(); ++i) {
        const std::string& path = plan.openings[i].path;
        for (size_t f = 0; f < plan.emptied.size(); ++f) {
            const std::string& folder = plan.emptied[f].path;
            if (!isWithin(path, folder) || path == folder)
                continue;
            // The folders between the emptied one and the opening, outermost first.
            for (size_t slash = path.find('/', folder.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
                m_steps.push_back({Kind::MakeFolder, path.substr(0, slash), {}, 0, false, emptySteps[f]});
            m_steps.push_back({Kind::Place, path, {}, i, false, emptySteps[f]});
            break;
        }
    }
    if (!plan.terminals.empty())
        m_steps.push_back({Kind::Terminals, plan.terminals, TerminalsOptions, 0, false, 0});
    m_emptied.assign(m_steps.size(), 0);
    for (const auto& step : m_steps) {
        static constexpr const char* Verbs[] = {"keeping", "hiding", "emptying", "making", "putting back",
                                                "making its own terminals in"};
        m_names.push_back(std::string(Verbs[static_cast<size_t>(step.kind)]) + " " + step.path);
    }
}

const std::string& SandboxEntry::stepName(size_t step) const
{
    static const std::string namespaces = "entering its namespaces";
    return step < m_names.size() ? m_names[step] : namespaces;
}

int SandboxEntry::run(size_t index) noexcept
{
    const Step& step = m_steps[index];
    switch (step.kind) {
    case Kind::Clone: {
        const int fd = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, step.path.c_str(), OpenTreeClone | O_CLOEXEC));
        if (fd < 0)
            return errno == ENOENT ? 0 : failure();   // nothing there to keep
        if (step.readOnly) {
            const MountAttributes attributes{MountReadOnly, 0, 0, 0};
            if (::syscall(SYS_mount_setattr, fd, "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0)
                return failure();
        }
        m_slots[step.slot] = fd;
        return 0;
    }
    case Kind::Null:
        if (::mount("/dev/null", step.path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return errno == ENOENT ? 0 : failure();   // gone since it was seen
        return 0;
    case Kind::Empty:
        if (::mount("tmpfs", step.path.c_str(), "tmpfs", TmpfsFlags, step.options.c_str()) != 0)
            return errno == ENOENT ? 0 : failure();
        m_emptied[index] = 1;
        return 0;
    case Kind::MakeFolder:
        if (!m_emptied[step.folder])
            return 0;
        if (::mkdir(step.path.c_str(), 0700) != 0 && errno != EEXIST)
            return failure();
        return 0;
    case Kind::Place: {
        const int fd = m_slots[step.slot];
        if (fd < 0 || !m_emptied[step.folder])
            return 0;
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            return failure();
        if (S_ISDIR(info.st_mode)) {
            if (::mkdir(step.path.c_str(), 0700) != 0 && errno != EEXIST)
                return failure();
        } else {
            const int target = ::open(step.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (target < 0 && errno != EEXIST)
                return failure();
            if (target >= 0)
                ::close(target);
        }
        if (::syscall(SYS_move_mount, fd, "", AT_FDCWD, step.path.c_str(), MoveMountEmptyPath) != 0)
            return failure();
        ::close(fd);
        return 0;
    }
    case Kind::Terminals:
        return ::mount("devpts", step.path.c_str(), "devpts", TerminalsFlags, step.options.c_str()) == 0 ? 0 : failure();
    }
    return EINVAL;
}

int SandboxEntry::enter() noexcept
{
    m_at = m_steps.size();
    // An IPC namespace too: the person's programs share memory by number (an X client's window
    // pictures among it), which no path hides.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0)
        return failure();
    // A process that is not dumpable may not write its own maps (the kernel gives them to
    // root), so this fails in the program itself: the step runs in a fresh image, dumpable
    // since its exec and holding none of the program's memory (NamespaceEntry).
    if (!writeWhole("/proc/self/setgroups", "deny") || !writeWhole("/proc/self/uid_map", m_uidMap.c_str())
        || !writeWhole("/proc/self/gid_map", m_gidMap.c_str()))
        return failure();
    // Nothing mounted here travels back to the person's namespace, nor theirs in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure();
    // The person's session keyring stays theirs; the user keyrings belong to the namespace.
    if (::syscall(SYS_keyctl, JoinSessionKeyring, nullptr) < 0 && errno != ENOSYS)
        return failure();
    for (m_at = 0; m_at < m_steps.size(); ++m_at)
        if (const int error = run(m_at))
            return error;
    // The working folder inherited from the parent may lie under a folder just hidden: held
    // by its inode, it would still show what is behind the mount.
    if (::chdir("/") != 0)
        return failure();
    if (const int error = dropCapabilities())
        return error;
    if (const int error = restrictToDomain())
        return error;
    return clearCapabilitySets();
}

int SandboxEntry::landlockVersion()
{
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LandlockVersionFlag);
    return version < 0 ? 0 : static_cast<int>(version);
}

std::optional<std::string> SandboxEntry::kernelRefusal()
{
    static std::once_flag asked;
    static std::optional<std::string> refusal;
    std::call_once(asked, [] {
        if (landlockVersion() < NeededLandlock) {
            refusal = "This computer's kernel can't keep a shell away from the hidden sockets of your display and "
                      "session bus (it needs Landlock " + std::to_string(NeededLandlock)
                      + " or later), so AI tools get no shell on this computer.";
            return;
        }
        Sandbox::Plan probe;
        probe.emptied.push_back({"/", 0700});
        // With no program the step ends once inside: its release end is never waited for.
        const NamespaceEntry::Start start(Sandbox::encode(probe), {}, {}, {}, nullptr);
        NamespaceEntry::Report report{EAGAIN};
        int ready[2];
        pid_t child = -1;
        if (::pipe2(ready, O_CLOEXEC) == 0) {
            child = ::fork();
            if (child == 0)
                start.exec(ready[1], ready[1]);
            ::close(ready[1]);
            if (child > 0)
                report = NamespaceEntry::awaitReport(child, ready[0]);
            ::close(ready[0]);
        }
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (child < 0 || report.error || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            refusal = "This computer doesn't let Ostrel start a shell in namespaces of its own (user namespaces, or "
                      "mounts in them, are switched off), so AI tools get no shell on this computer.";
    });
    return refusal;
}

} // namespace ostrel::platform
