#include "OstrelPlatform/NamespaceEntry.h"

#include "OstrelPlatform/PollWait.h"
#include "OstrelPlatform/Sandbox.h"
#include "OstrelPlatform/SandboxEntry.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform::NamespaceEntry {

namespace {

// The errno's byte and the step's number, in this computer's order: both ends are on it.
constexpr size_t ReportSize = 1 + sizeof(uint32_t);

void tell(int fd, int error, size_t step) noexcept
{
    unsigned char report[ReportSize];
    report[0] = static_cast<unsigned char>(error ? (error & 0xff ? error & 0xff : EPERM) : 0);
    const uint32_t number = static_cast<uint32_t>(step < NoStep ? step : NoStep);
    std::memcpy(report + 1, &number, sizeof number);
    [[maybe_unused]] const ssize_t told = ::write(fd, report, sizeof report);
}

// The whole of what `fd` holds, read from its start; nothing when the descriptor cannot be read.
std::optional<std::string> readWhole(int fd)
{
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(buffer, size_t(n));
    }
}

} // namespace

namespace {

// A file in memory holding `text`, above the standard descriptors (which the child gives its
// terminal before the exec); -1 with errno set when it cannot be made.
int memoryFile(const char* name, const std::string& text)
{
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd >= 0 && fd <= 2) {
        const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = above;
    }
    if (fd < 0)
        return -1;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int saved = n < 0 ? errno : EIO;
            ::close(fd);
            errno = saved;
            return -1;
        }
        done += size_t(n);
    }
    return fd;
}

} // namespace

Start::Start(const std::string& plan, const std::string& folder, const std::string& path,
             const std::vector<std::string>& argv, char* const envp[])
{
    m_arguments = {"ostrel", Flag, folder, path};
    m_arguments.insert(m_arguments.end(), argv.begin(), argv.end());
    for (auto& each : m_arguments)
        m_argv.push_back(each.data());
    m_argv.push_back(nullptr);
    // The image is loaded, outside the fence, with this program's own environment: the
    // program's (a login's values, whatever names they have) would reach the loader there.
    for (char** each = environ; each && *each; ++each)
        m_own.emplace_back(*each);
    for (auto& each : m_own)
        m_ownEnvironment.push_back(each.data());
    m_ownEnvironment.push_back(nullptr);
    std::string environment;
    for (char* const* each = envp; each && *each; ++each) {
        environment.append(*each);
        environment.push_back('\0');
    }
    // Files in memory, not pipes: a plan of many thousand sockets outgrows a pipe's buffer.
    m_plan = memoryFile("ostrel-fence-plan", plan);
    m_environment = m_plan < 0 ? -1 : memoryFile("ostrel-fence-environment", environment);
    if (m_plan < 0 || m_environment < 0)
        m_error = errno;
}

Start::~Start()
{
    if (m_plan >= 0)
        ::close(m_plan);
    if (m_environment >= 0)
        ::close(m_environment);
}

void Start::exec(int ready, int release) const noexcept
{
    if (m_error) {
        tell(ready, m_error, NoStep);
        ::_exit(127);
    }
    // Each end is first copied above the step's numbers, so that moving one overwrites no other.
    constexpr int Count = 4;
    const int ends[Count] = {ready, release, m_plan, m_environment};
    constexpr int Numbers[Count] = {ReadyFd, ReleaseFd, PlanFd, EnvironmentFd};
    int copies[Count];
    for (int i = 0; i < Count; ++i) {
        copies[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, EnvironmentFd + 1);
        if (copies[i] < 0) {
            tell(ready, errno, NoStep);
            ::_exit(127);
        }
    }
    for (int i = 0; i < Count; ++i)
        if (::dup2(copies[i], Numbers[i]) < 0) {
            tell(copies[0], errno, NoStep);
            ::_exit(127);
        }
    ::close_range(EnvironmentFd + 1, ~0U, 0);
    ::execve(Executable, m_argv.data(), m_ownEnvironment.data());
    tell(ReadyFd, errno, NoStep);
    ::_exit(127);
}

Report awaitReport(pid_t child, int ready, std::chrono::milliseconds within)
{
    const Deadline deadline = Clock::now() + within;
    unsigned char report[ReportSize] = {};
    size_t got = 0;
    while (got < sizeof report) {
        WaitEnd end = WaitEnd::TimedOut;
        try {
            end = waitReady(ready, POLLIN, deadline);
        } catch (const std::system_error&) {   // a poll that fails hears no word either
        }
        if (end != WaitEnd::Ready) {
            ::kill(child, SIGKILL);
            return {ETIMEDOUT, NoStep};
        }
        const ssize_t n = ::read(ready, report + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got != sizeof report)
        return {EPERM, NoStep};
    uint32_t step = 0;
    std::memcpy(&step, report + 1, sizeof step);
    return {report[0], report[0] ? size_t(step) : 0};
}

void runIfAsked(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], Flag) != 0)
        return;
    const auto text = readWhole(PlanFd);
    ::close(PlanFd);
    const auto plan = text ? Sandbox::decode(*text) : std::nullopt;
    // The program's environment: NUL-ended "name=value" entries.
    auto environment = readWhole(EnvironmentFd);
    ::close(EnvironmentFd);
    if (!plan || !environment || (!environment->empty() && environment->back() != '\0')) {
        tell(ReadyFd, text && environment ? EINVAL : EBADF, NoStep);
        ::_exit(126);
    }
    std::vector<char*> envp;
    for (size_t at = 0; at < environment->size(); at = environment->find('\0', at) + 1)
        envp.push_back(environment->data() + at);
    envp.push_back(nullptr);
    SandboxEntry entry(*plan);
    const int error = entry.enter();
    tell(ReadyFd, error, entry.currentStep());
    ::close(ReadyFd);
    if (error)
        ::_exit(126);
    if (!*argv[3])
        ::_exit(0);
    char ignored;
    while (::read(ReleaseFd, &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(ReleaseFd);
    // Inside the fence: a working folder under a hidden one shows as the empty one there.
    if (*argv[2]) {
        [[maybe_unused]] const int stays = ::chdir(argv[2]);   // else the fence's root
    }
    // The program inherits nothing this image opened while it loaded.
    ::close_range(3, ~0U, 0);
    ::execve(argv[3], argv + 4, envp.data());
    ::_exit(127);
}

} // namespace ostrel::platform::NamespaceEntry
