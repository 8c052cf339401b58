#pragma once
// What a terminal tab writes of its session: asciicast version 2 recordings and plain output
// logs under "~/Documents/Ostrel Sessions". Files are created exclusively (0600, in 0700
// folders); a name already taken gets "-2", "-3" before its extension. A file takes output up
// to MaxFileBytes, and stops at the first write that fails (a full disk), cut back to its last
// whole piece; the writer then gives the sentence the person is told, once.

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
    // A server can print without end into a tab: a file of it fills at most this much of the disk.
    inline constexpr uint64_t MaxFileBytes = uint64_t{1} << 30;
} // namespace SessionFiles

// The open file of a recording or log, appended to in whole pieces.
class SessionFile {
public:
    SessionFile(int fd, std::filesystem::path path, std::string kind);
    ~SessionFile();
    SessionFile(const SessionFile&) = delete;
    SessionFile& operator=(const SessionFile&) = delete;

    // Appends `piece` whole; when it fails or would pass `limit`, nothing of it stays and the
    // sentence why is given, once; later pieces are dropped.
    std::optional<std::string> append(std::string_view piece, uint64_t limit = SessionFiles::MaxFileBytes);
    const std::filesystem::path& path() const { return m_path; }

private:
    int m_fd;
    std::filesystem::path m_path;
    std::string m_kind;   // "log" or "recording", as the sentences name it
    uint64_t m_written = 0;
    bool m_stopped = false;
};

// One plain output log: each batch of output appended as the session sent it.
class OutputLog {
public:
    OutputLog(int fd, std::filesystem::path path) : m_file(fd, std::move(path), "log") {}

    // The tab goes on working whatever happens here; the sentence, once, when the log stopped.
    std::optional<std::string> write(std::string_view text) { return m_file.append(text); }
    const std::filesystem::path& path() const { return m_file.path(); }

private:
    SessionFile m_file;
};

// One asciicast v2 recording: a header line, then one timed output event per batch. Used on
// one thread only.
class CastWriter {
public:
    using Clock = std::function<SessionFiles::SystemTime()>;

    // Writes the header at once (FileError when it cannot); the elapsed times count from now by
    // `clock`.
    CastWriter(int fd, std::filesystem::path path, int width, int height, std::string_view title,
               Clock clock = [] { return std::chrono::system_clock::now(); });
    CastWriter(const CastWriter&) = delete;
    CastWriter& operator=(const CastWriter&) = delete;

    static std::string header(int width, int height, int64_t timestamp, std::string_view title);
    static std::string event(double seconds, std::string_view text);
    // The sentence, once, when the recording stopped.
    std::optional<std::string> output(std::string_view text);
    const std::filesystem::path& path() const { return m_file.path(); }

private:
    SessionFile m_file;
    Clock m_clock;
    SessionFiles::SystemTime m_start;
};

} // namespace ostrel::core
