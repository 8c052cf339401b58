#pragma once
// The plain-text log of phone control, "phone-control.log" in the person's log folder: one
// line per entry, the local time to the millisecond, a space and the message with its line
// feeds made spaces. A file past its cap is moved to ".1" before the next line goes in. Only
// the application process writes it; a line that cannot be written is lost without a report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::core {

class PhoneLog {
public:
    static constexpr const char* fileName = "phone-control.log";
    // The person's log folder (platform::Paths::logsFolder()).
    static std::filesystem::path defaultDirectory();

    PhoneLog(std::filesystem::path directory, int64_t maxBytes);

    const std::filesystem::path& path() const { return m_path; }
    void write(const std::string& message, std::chrono::system_clock::time_point at);
    // The current file's lines, blank ones left out; the ".1" file is not read.
    std::vector<std::string> lines();

    // "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone, ASCII digits whatever the locale.
    static std::string stamp(std::chrono::system_clock::time_point at);

private:
    const std::filesystem::path m_path;
    const int64_t m_maxBytes;
    std::mutex m_lock;   // one write or read at a time
};

} // namespace ostrel::core
