#include "OstrelAppCore/Files/FilePaths.h"

#include "OstrelPlatform/Text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace ostrel::core {

namespace Text = platform::Text;

std::string FilePaths::combine(std::string_view folder, std::string_view name)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    if (folder == "/" || folder.empty())
        return "/" + std::string(name);
    return std::string(folder) + "/" + std::string(name);
}

std::optional<std::string> FilePaths::parent(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return std::nullopt;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

namespace {

std::string trimmedDecimals(double value, int decimals)
{
    std::string text = fmt::format("{:.{}f}", value, decimals);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::vector<std::string> graphemes(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        std::string first = Text::prefixGraphemes(text, 1);
        if (first.empty())
            break;
        text.remove_prefix(std::min(first.size(), text.size()));
        out.push_back(std::move(first));
    }
    return out;
}

} // namespace

std::string FilePaths::size(int64_t bytes)
{
    constexpr int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (bytes < KB)
        return std::to_string(bytes) + " B";
    if (bytes < MB)
        return trimmedDecimals(double(bytes) / KB, 1) + " KB";
    if (bytes < GB)
        return trimmedDecimals(double(bytes) / MB, 1) + " MB";
    return trimmedDecimals(double(bytes) / GB, 2) + " GB";
}

std::string FilePaths::modified(FileTime date)
{
    if (date <= sessions::distantPast())
        return "";
    const auto seconds = std::time_t(std::floor(date.time_since_epoch().count()));
    std::tm t{};
    ::localtime_r(&seconds, &t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min);
}

std::optional<platform::ShellLine> FilePaths::cdCommand(std::string_view path, platform::ShellRules rules)
{
    if (platform::ShellQuote::hasControls(path))
        return std::nullopt;
    if (rules == platform::ShellRules::powerShell)
        return platform::ShellQuote::line(rules, "Set-Location -LiteralPath {}", {path});
    return platform::ShellQuote::line(rules, "cd {}", {path});
}

bool FilePaths::matches(std::string_view name, std::string_view pattern)
{
    const auto n = graphemes(Text::lowercased(name));
    const auto p = graphemes(Text::lowercased(pattern));
    size_t ni = 0, pi = 0;
    std::optional<size_t> star;
    size_t starName = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == "?" || p[pi] == n[ni])) {
            ++ni;
            ++pi;
        } else if (pi < p.size() && p[pi] == "*") {
            star = pi++;
            starName = ni;
        } else if (star) {
            pi = *star + 1;
            ni = ++starName;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == "*")
        ++pi;
    return pi == p.size();
}

bool FilePaths::isSafeName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

std::string toString(FileSort sort)
{
    switch (sort) {
    case FileSort::name: return "name";
    case FileSort::size: return "size";
    case FileSort::modified: return "modified";
    }
    return "name";
}

std::optional<FileSort> parseFileSort(std::string_view text)
{
    for (FileSort sort : allFileSorts)
        if (toString(sort) == text)
            return sort;
    return std::nullopt;
}

std::vector<RemoteFileEntry> FileListing::arrange(std::vector<RemoteFileEntry> entries, FileSort sort, bool ascending,
                                                  bool showHidden)
{
    std::erase_if(entries, [&](const RemoteFileEntry& e) {
        return e.name == "." || e.name == ".." || (!showHidden && !e.name.empty() && e.name[0] == '.');
    });
    // Each name is folded once; the comparisons then compare bytes (the same order as
    // Text::compareCaseInsensitive, whose keys these are), the first eight as one number. The
    // sort moves small keys, not entries.
    std::vector<std::string> folded;
    folded.reserve(entries.size());
    struct Key {
        uint64_t head;     // the folded name's first eight bytes, big-endian
        uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (uint32_t i = 0; i < entries.size(); ++i) {
        folded.push_back(Text::caseFolded(entries[i].name));
        uint64_t head = 0;
        const std::string& key = folded.back();
        for (size_t b = 0; b < 8; ++b)
            head = (head << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0);
        keys.push_back({head, i});
    }
    const auto names = [&](const Key& a, const Key& b) {
        if (a.head != b.head)
            return a.head < b.head ? -1 : 1;
        if (const int c = folded[a.index].compare(folded[b.index]))
            return c;
        return entries[a.index].name.compare(entries[b.index].name);
    };
    // Folders come first in either direction; then each group by the key.
    const auto files = std::stable_partition(keys.begin(), keys.end(), [&](const Key& k) { return entries[k.index].isDirectory; });
    const auto byKey = [&](const Key& ka, const Key& kb) {
        const RemoteFileEntry& a = entries[ka.index];
        const RemoteFileEntry& b = entries[kb.index];
        switch (sort) {
        case FileSort::name: {
            const int c = names(ka, kb);
            return ascending ? c < 0 : c > 0;
        }
        case FileSort::size:
            if (a.size != b.size)
                return ascending ? a.size < b.size : a.size > b.size;
            return names(ka, kb) < 0;
        case FileSort::modified:
            if (a.modified != b.modified)
                return ascending ? a.modified < b.modified : a.modified > b.modified;
            return names(ka, kb) < 0;
        }
        return false;
    };
    std::stable_sort(keys.begin(), files, byKey);
    std::stable_sort(files, keys.end(), byKey);
    std::vector<RemoteFileEntry> out;
    out.reserve(keys.size());
    for (const Key& key : keys)
        out.push_back(std::move(entries[key.index]));
    return out;
}

std::optional<int64_t> FileListing::parseMode(std::string_view typed)
{
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t'))
        typed.remove_prefix(1);
    while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t'))
        typed.remove_suffix(1);
    if (typed.empty() || typed.size() > 4)
        return std::nullopt;
    int64_t mode = 0;
    for (char c : typed) {
        if (c < '0' || c > '7')
            return std::nullopt;
        mode = mode * 8 + (c - '0');
    }
    return mode;
}

std::string FileListing::modeText(int64_t mode)
{
    return fmt::format("{:o}", mode & 07777);
}

} // namespace ostrel::core
