#include "OstrelAppCore/Phone/PhoneLog.h"

#include "OstrelPlatform/Paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;

fs::path PhoneLog::defaultDirectory()
{
    return platform::Paths::logsFolder();
}

PhoneLog::PhoneLog(fs::path directory, int64_t maxBytes) : m_path(std::move(directory) / fileName), m_maxBytes(maxBytes) {}

std::string PhoneLog::stamp(std::chrono::system_clock::time_point at)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int64_t fraction = ms - static_cast<int64_t>(seconds) * 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction);
}

void PhoneLog::write(const std::string& message, std::chrono::system_clock::time_point at)
{
    std::lock_guard lock(m_lock);
    std::error_code ignored;
    const fs::path folder = m_path.parent_path();
    if (!fs::exists(folder, ignored)) {
        fs::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0700);
    }
    const auto size = fs::file_size(m_path, ignored);
    if (!ignored && static_cast<int64_t>(size) > m_maxBytes) {
        const fs::path older = m_path.string() + ".1";
        fs::remove(older, ignored);
        fs::rename(m_path, older, ignored);
    }
    std::string line = stamp(at) + " " + message;
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    line += '\n';
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    ::close(fd);
}

std::vector<std::string> PhoneLog::lines()
{
    std::lock_guard lock(m_lock);
    std::ifstream file(m_path, std::ios::binary);
    std::vector<std::string> out;
    if (!file)
        return out;
    std::stringstream text;
    text << file.rdbuf();
    std::string line;
    while (std::getline(text, line, '\n'))
        if (!line.empty())
            out.push_back(line);
    return out;
}

} // namespace ostrel::core
