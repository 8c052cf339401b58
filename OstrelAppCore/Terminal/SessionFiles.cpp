#include "OstrelAppCore/Terminal/SessionFiles.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <utility>

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

// A client's name is the person's to choose: "/", ":", every control character (a NUL would
// cut the path short) and every line break (CR LF as one) become "_", and the name is cut to
// MaxNameBytes on a character boundary, so the date and extension always fit in a file name.
constexpr size_t MaxNameBytes = 200;

std::string safeName(std::string_view name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (c == '\r' && next == '\n') {
            out += '_';
            ++i;
        } else if (c == '/' || c == ':' || c < 0x20 || c == 0x7F) {
            out += '_';
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {     // U+0080 to U+009F
            out += '_';
            ++i;
        } else if (name.compare(i, 3, "\xE2\x80\xA8") == 0 || name.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += '_';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.size() > MaxNameBytes) {
        size_t cut = MaxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out.empty() ? "session" : out;
}

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

std::string sizeText(uint64_t bytes)
{
    for (const auto& [unit, size] : {std::pair{"GiB", uint64_t{1} << 30}, {"MiB", uint64_t{1} << 20}, {"KiB", uint64_t{1} << 10}})
        if (bytes >= size && bytes % size == 0)
            return std::to_string(bytes / size) + " " + unit;
    return std::to_string(bytes) + " bytes";
}

} // namespace

fs::path SessionFiles::folder(std::string_view kind, const std::optional<fs::path>& base)
{
    const fs::path root = base ? *base / "Ostrel Sessions" : platform::Paths::sessionsFolder();
    const fs::path folder = root / kind;
    platform::Files::ensureFolder(folder, 0700);
    return folder;
}

std::string SessionFiles::fileName(std::string_view name, std::string_view ext, SystemTime at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.{}", safeName(name), local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ext);
}

SessionFiles::Created SessionFiles::createNew(const fs::path& folder, std::string_view name, std::string_view ext,
                                              SystemTime at)
{
    const std::string base = fileName(name, ext, at);
    const std::string stem = base.substr(0, base.size() - ext.size() - 1);
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const fs::path path = folder / (attempt == 1 ? base : fmt::format("{}-{}.{}", stem, attempt, ext));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return {fd, path};
        if (errno != EEXIST)
            throw platform::FileError("The file " + path.string() + " could not be created.");
    }
    throw platform::FileError("No free file name is left for this session in " + folder.string() + ".");
}

SessionFile::SessionFile(int fd, fs::path path, std::string kind)
    : m_fd(fd), m_path(std::move(path)), m_kind(std::move(kind))
{
}

SessionFile::~SessionFile()
{
    ::close(m_fd);
}

std::optional<std::string> SessionFile::append(std::string_view piece, uint64_t limit)
{
    if (m_stopped)
        return std::nullopt;
    if (m_written + piece.size() > limit) {
        m_stopped = true;
        return "The " + m_kind + " " + m_path.string() + " reached " + sizeText(limit)
            + ", so Ostrel stopped writing it; what it holds is kept. Start a new " + m_kind + " to go on.";
    }
    if (!platform::Files::writeAll(m_fd, piece)) {
        const int error = errno;
        m_stopped = true;
        // Cut back to the last whole piece, so what is kept reads to its end.
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, static_cast<off_t>(m_written));
        const std::string why = error == ENOSPC || error == EDQUOT ? "its disk is full" : "it can't be written";
        return "Ostrel couldn't write more of the " + m_kind + " " + m_path.string() + ": " + why
            + ". It stopped there; what it wrote before is kept.";
    }
    m_written += piece.size();
    return std::nullopt;
}

CastWriter::CastWriter(int fd, fs::path path, int width, int height, std::string_view title, Clock clock)
    : m_file(fd, std::move(path), "recording"), m_clock(std::move(clock)), m_start(m_clock())
{
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(m_start.time_since_epoch()).count();
    if (m_file.append(header(width, height, since, title) + "\n"))
        throw platform::FileError("The recording " + m_file.path().string() + " could not be written.");
}

std::string CastWriter::header(int width, int height, int64_t timestamp, std::string_view title)
{
    std::string out = fmt::format(R"({{"version":2,"width":{},"height":{},"timestamp":{},"title":)", width, height, timestamp);
    appendJsonString(out, title);
    return out + "}";
}

std::string CastWriter::event(double seconds, std::string_view text)
{
    // Four decimals, halves away from zero, then trailing zeros and a bare point dropped.
    const double rounded = std::round(seconds * 10000.0) / 10000.0;
    std::string time = fmt::format("{:.4f}", rounded);
    while (time.back() == '0')
        time.pop_back();
    if (time.back() == '.')
        time.pop_back();
    if (time == "-0")
        time = "0";
    std::string out = "[" + time + ",\"o\",";
    appendJsonString(out, text);
    return out + "]";
}

std::optional<std::string> CastWriter::output(std::string_view text)
{
    const double seconds = std::chrono::duration<double>(m_clock() - m_start).count();
    return m_file.append(event(seconds, text) + "\n");
}

} // namespace ostrel::core
