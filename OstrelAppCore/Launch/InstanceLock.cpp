#include "OstrelAppCore/Launch/InstanceLock.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel::core {

namespace {
constexpr int HolderWaits = 20;   // of 50 ms each: a second for a holder still starting
} // namespace

std::string InstanceLock::name(const std::optional<std::string>& bundleIdentifier)
{
    return "instance-" + (bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : std::string("dev"));
}

std::string InstanceLock::defaultPath(const std::optional<std::string>& bundleIdentifier)
{
    return (platform::Paths::dataFolder() / (name(bundleIdentifier) + ".lock")).string();
}

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    const std::string content = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        // Held all the same; a later start reads holder 0 and only posts its notification.
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, path));
}

namespace {

// The holder's number as its file gives it: 0 when it holds none (yet).
int32_t pidIn(int fd)
{
    char buffer[32];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return 0;
    std::string text = platform::Text::trimWhitespaceAndNewlines(
        platform::Text::repairUtf8(std::string_view(buffer, static_cast<size_t>(got))));
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    int32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return 0;
    return pid;
}

} // namespace

std::optional<int32_t> InstanceLock::holder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return std::nullopt;
    }
    // A holder that has just taken the lock writes its number right after: it gets a moment.
    int32_t pid = pidIn(fd);
    for (int tries = 0; pid == 0 && tries < HolderWaits; ++tries) {
        ::usleep(50000);
        pid = pidIn(fd);
    }
    ::close(fd);
    return pid;
}

InstanceLock::~InstanceLock() = default;

void InstanceLock::release()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace ostrel::core
