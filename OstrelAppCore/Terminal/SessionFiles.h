#pragma once
// What a terminal tab writes of its session: asciicast version 2 recordings and plain output
// logs under "~/Documents/Ostrel Sessions". Files are created exclusively (0600, in 0700
// folders); a name already taken gets "-2", "-3" before its extension.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace SessionFiles {
    using SystemTime = std::chrono::system_clock::time_point;

    // <base>/Ostrel Sessions/<kind>, created 0700; no base: the person's Documents folder.
    std::filesystem::path folder(std::string_view kind, const std::optional<std::filesystem::path>& base = std::nullopt);
    // "<safe name>-yyyyMMdd-HHmmss.<ext>" in local time.
    std::string fileName(std::string_view name, std::string_view ext, SystemTime at);
    // A new file in `folder`, named as fileName says; "-2", "-3"… when taken. Throws FileError.
    struct Created {
        int fd;
        std::filesystem::path path;
    };
    Created createNew(const std::filesystem::path& folder, std::string_view name, std::string_view ext, SystemTime at);
} // namespace SessionFiles

// One plain output log: each batch of output appended as the session sent it.
class OutputLog {
public:
    OutputLog(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    ~OutputLog();
    OutputLog(const OutputLog&) = delete;
    OutputLog& operator=(const OutputLog&) = delete;

    // A failed write is dropped: the tab goes on working.
    void write(std::string_view text);
    const std::filesystem::path& path() const { return m_path; }

private:
    int m_fd;
    std::filesystem::path m_path;
};

// One asciicast v2 recording: a header line, then one timed output event per batch. Used on
// one thread only.
class CastWriter {
public:
    using Clock = std::function<SessionFiles::SystemTime()>;

    // Writes the header at once; the elapsed times count from now by `clock`.
    CastWriter(int fd, std::filesystem::path path, int width, int height, std::string_view title,
               Clock clock = [] { return std::chrono::system_clock::now(); });
    ~CastWriter();
    CastWriter(const CastWriter&) = delete;
    CastWriter& operator=(const CastWriter&) = delete;

    static std::string header(int width, int height, int64_t timestamp, std::string_view title);
    static std::string event(double seconds, std::string_view text);
    void output(std::string_view text);
    const std::filesystem::path& path() const { return m_path; }

private:
    int m_fd;
    std::filesystem::path m_path;
    Clock m_clock;
    SessionFiles::SystemTime m_start;
};

} // namespace ostrel::core
