#include "OstrelSessions/Sftp/LsParser.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace ostrel::sessions {

namespace {

const platform::Regex& linePattern()
{
    static const platform::Regex pattern(
        R"(^(?<type>[-dlcbpsD])(?<perm>[-rwxsStT]{9})[.+@]?\s+\d+\s+(?<owner>\S+)\s+(?<group>\S+)\s+)"
        R"((?<size>\d+(?:,\s*\d+)?)\s+(?<date>[A-Za-z]{3}\s+\d{1,2}\s+(?:\d{1,2}:\d{2}|\d{4})|)"
        R"(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:\s+[+-]\d{4})?)\s(?<name>.+)$)");
    return pattern;
}

constexpr std::string_view months[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};

std::optional<int64_t> integer(std::string_view text)
{
    int64_t value = 0;
    if (text.empty())
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, auto isSeparator)
{
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isSeparator(text[i]))
            ++i;
        if (i > start)
            pieces.push_back(text.substr(start, i - start));
    }
    return pieces;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A wall-clock time in the local zone; absent when the calendar has no such day.
std::optional<FileTime> makeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                 int64_t second)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    std::tm t{};
    t.tm_year = int(year - 1900);
    t.tm_mon = int(month - 1);
    t.tm_mday = int(day);
    t.tm_hour = int(hour);
    t.tm_min = int(minute);
    t.tm_sec = int(second);
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    if (t.tm_mday != day || t.tm_mon != month - 1)
        return std::nullopt;
    return FileTime(std::chrono::duration<double>(double(when)));
}

int64_t localYear(FileTime now)
{
    const auto seconds = std::time_t(std::floor(now.time_since_epoch().count()));
    std::tm t{};
    ::localtime_r(&seconds, &t);
    return int64_t(t.tm_year) + 1900;
}

std::optional<FileTime> monthForm(const std::vector<std::string_view>& pieces, FileTime now)
{
    if (pieces.size() == 2)
        return std::nullopt;
    int64_t month = 0;
    const std::string lower = platform::Text::asciiLowercased(pieces[0]);
    for (int i = 0; i < 12; ++i)
        if (lower == months[i])
            month = i + 1;
    if (month == 0)
        return std::nullopt;
    const auto day = integer(pieces[1]);
    if (!day)
        return std::nullopt;
    const std::string_view third = pieces[2];
    const size_t colon = third.find(':');
    if (colon == std::string_view::npos) {
        const auto year = integer(third);
        if (!year || *year < 1)
            return std::nullopt;
        return makeDate(*year, month, *day, 0, 0, 0);
    }
    const auto hour = integer(third.substr(0, colon));
    const auto minute = integer(third.substr(colon + 1));
    if (!hour || !minute)
        return std::nullopt;
    const bool inRange = *hour >= 0 && *hour <= 23 && *minute >= 0 && *minute <= 59;
    const int64_t year = localYear(now);
    if (inRange && year >= 1) {
        const auto candidate = makeDate(year, month, *day, *hour, *minute, 0);
        if (candidate && *candidate <= now + std::chrono::duration<double>(86400.0))
            return candidate;
    }
    if (inRange && year - 1 >= 1)
        return makeDate(year - 1, month, *day, *hour, *minute, 0);
    return std::nullopt;
}

std::optional<FileTime> isoForm(const std::vector<std::string_view>& pieces)
{
    std::vector<int64_t> ymd;
    for (auto piece : split(pieces[0], [](char c) { return c == '-'; }))
        if (auto n = integer(piece))
            ymd.push_back(*n);
    if (ymd.size() != 3)
        return std::nullopt;
    std::string_view clock = pieces[1];
    if (const size_t dot = clock.find('.'); dot != std::string_view::npos)
        clock = clock.substr(0, dot);
    std::vector<int64_t> hms;
    for (auto piece : split(clock, [](char c) { return c == ':'; }))
        if (auto n = integer(piece))
            hms.push_back(*n);
    if (hms.size() < 2)
        return std::nullopt;
    const int64_t second = hms.size() > 2 ? hms[2] : 0;
    if (ymd[1] < 1 || ymd[1] > 12 || hms[0] < 0 || hms[0] > 23 || hms[1] < 0 || hms[1] > 59 || second < 0
        || second > 59 || ymd[0] < 1)
        return std::nullopt;
    return makeDate(ymd[0], ymd[1], ymd[2], hms[0], hms[1], second);
}

FileTime parseDate(std::string_view text, FileTime now)
{
    const auto pieces = split(text, isSpace);
    if (pieces.size() < 2)
        return distantPast();
    const bool startsWithNumber = pieces[0][0] >= '0' && pieces[0][0] <= '9';
    const auto date = startsWithNumber ? isoForm(pieces) : monthForm(pieces, now);
    return date.value_or(distantPast());
}

} // namespace

std::string LsParser::unescape(std::string_view printed)
{
    std::string out;
    out.reserve(printed.size());
    for (size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] != '\\' || i + 1 == printed.size()) {
            out += printed[i];
            continue;
        }
        const char c = printed[++i];
        if (c >= '0' && c <= '7') {
            unsigned value = 0;
            size_t digits = 0;
            for (; digits < 3 && i < printed.size() && printed[i] >= '0' && printed[i] <= '7'; ++digits, ++i)
                value = value * 8 + unsigned(printed[i] - '0');
            --i;
            out += char(value & 0xff);
            continue;
        }
        static constexpr std::string_view from = "abfnrtv", to = "\a\b\f\n\r\t\v";
        const size_t at = from.find(c);
        out += at == std::string_view::npos ? c : to[at];
    }
    return out;
}

std::optional<RemoteFileEntry> LsParser::parseLine(std::string_view line, std::string_view directoryPrefix,
                                                   FileTime now, Names names)
{
    const auto match = linePattern().firstMatch(line);
    if (!match || match->whole.offset != 0 || match->whole.length != line.size())
        return std::nullopt;
    auto group = [&](size_t index) -> std::string_view {
        const auto& range = match->groups[index - 1];
        return range ? line.substr(range->offset, range->length) : std::string_view();
    };
    const auto permissions = UnixPermissions::parse(group(2));
    if (!permissions)
        return std::nullopt;
    const std::string_view type = group(1);
    std::string name(group(7));
    std::optional<std::string> linkTarget;
    if (type == "l") {
        const size_t arrow = name.find(" -> ");
        if (arrow != std::string::npos && arrow > 0) {
            linkTarget = name.substr(arrow + 4);
            name.resize(arrow);
        }
    }
    // The path keeps the server's bytes; the name shown is made readable.
    std::string path = std::string(directoryPrefix) + name;
    if (names == Names::Escaped) {
        const std::string bytes = unescape(name);
        path = std::string(directoryPrefix) + bytes;
        name = platform::Text::repairUtf8(bytes);
        if (linkTarget)
            linkTarget = unescape(*linkTarget);
        if (bytes == "." || bytes == ".." || bytes.empty())
            return std::nullopt;
    }
    if (name == "." || name == "..")
        return std::nullopt;
    const std::string_view sizeText = group(5);
    int64_t size = 0;
    if (sizeText.find(',') == std::string_view::npos)
        size = integer(sizeText).value_or(0);
    RemoteFileEntry entry(name, std::move(path), type == "d", type == "l", size,
                          parseDate(group(6), now), *permissions, std::string(group(3)),
                          std::string(group(4)), std::move(linkTarget));
    return entry;
}

std::vector<RemoteFileEntry> LsParser::parse(std::string_view output, std::string_view directory, FileTime now,
                                             Names names)
{
    std::string prefix(directory);
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    std::vector<RemoteFileEntry> entries;
    size_t start = 0;
    for (;;) {
        const size_t end = output.find('\n', start);
        std::string_view piece = output.substr(start, end == std::string_view::npos ? end : end - start);
        while (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        if (auto entry = parseLine(piece, prefix, now, names))
            entries.push_back(std::move(*entry));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return entries;
}

} // namespace ostrel::sessions
