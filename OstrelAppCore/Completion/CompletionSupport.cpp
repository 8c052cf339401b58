#include "OstrelAppCore/Completion/CompletionSupport.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/ShellQuote.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <filesystem>

namespace ostrel::core {

namespace fs = std::filesystem;
using complete::DirectoryEntry;
using complete::Suggestion;

std::string CompletionSupport::tilde(std::string_view path)
{
    if (path == "~")
        return "~";
    if (path.starts_with("~/"))
        return "~/" + platform::ShellQuote::word(path.substr(2));
    return platform::ShellQuote::word(path);
}

std::string CompletionSupport::listCommand(std::string_view path, const std::optional<std::string>& workingDirectory)
{
    std::string line;
    if (workingDirectory)
        line = "cd " + tilde(*workingDirectory) + " 2>/dev/null && ";
    // -L marks a link to a folder as a folder, as this computer's listing does.
    line += "ls -1ApL -- " + tilde(path.empty() ? std::string_view(".") : path);
    line += " 2>/dev/null | head -n " + std::to_string(ListingLimit);
    return line;
}

std::vector<DirectoryEntry> CompletionSupport::parseLs(std::string_view output, bool foldersOnly)
{
    std::vector<DirectoryEntry> entries;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line == "./" || line == "../")
            continue;
        const bool folder = line.ends_with('/');
        while (line.ends_with('/'))
            line.remove_suffix(1);
        if (foldersOnly && !folder)
            continue;
        entries.push_back({complete::fromUtf8(line), folder});
    }
    return entries;
}

namespace {

// The folder a typed path names on this computer, "." and ".." resolved and no trailing "/".
std::optional<fs::path> localFolder(std::string_view path, const std::optional<std::string>& workingDirectory)
{
    fs::path folder;
    if (path.starts_with('/'))
        folder = fs::path(path);
    else if (path == "~" || path.starts_with("~/"))
        folder = fs::path(platform::Paths::home().string() + std::string(path.substr(1)));
    else if (!workingDirectory)
        return std::nullopt;
    else
        folder = fs::path(*workingDirectory) / (path.empty() ? std::string_view(".") : path);
    fs::path normal = folder.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return fs::path(text);
}

} // namespace

std::vector<DirectoryEntry> CompletionSupport::listLocal(std::string_view path,
                                                         const std::optional<std::string>& workingDirectory,
                                                         bool foldersOnly, int64_t limit)
{
    const auto folder = localFolder(path, workingDirectory);
    if (!folder)
        return {};
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<DirectoryEntry> entries;
    for (const auto& name : names) {
        if (static_cast<int64_t>(entries.size()) >= limit)
            break;
        std::error_code ignored;
        const bool isFolder = fs::is_directory(*folder / name, ignored);   // follows links
        if (foldersOnly && !isFolder)
            continue;
        entries.push_back({complete::fromUtf8(name), isFolder});
    }
    return entries;
}

complete::ShellKind CompletionSupport::shellKind(const std::optional<std::string>& localProfile)
{
    const std::string name = platform::Text::lowercased(localProfile.value_or(""));
    return name == "pwsh" || name.find("powershell") != std::string::npos ? complete::ShellKind::powerShell
                                                                           : complete::ShellKind::posix;
}

bool CompletionSupport::screenShows(std::string_view beforeCursor, std::string_view typed)
{
    if (typed.empty())
        return false;
    const size_t count = platform::Text::graphemeCount(typed);
    if (count > size_t(TypedTail))
        typed.remove_prefix(platform::Text::prefixGraphemes(typed, count - size_t(TypedTail)).size());
    return beforeCursor.ends_with(typed);
}

std::vector<Suggestion> CompletionSupport::worthShowing(const std::vector<Suggestion>& suggestions,
                                                        complete::TextView line, int64_t max)
{
    std::vector<Suggestion> shown;
    const int64_t n = complete::length(line);
    for (const auto& s : suggestions) {
        if (static_cast<int64_t>(shown.size()) >= max)
            break;
        const bool keep = s.kind == complete::SuggestionKind::hint || s.rewrittenLine
            || s.text != complete::sub(line, std::clamp<int64_t>(s.replace.start, 0, n), n);
        if (keep)
            shown.push_back(s);
    }
    return shown;
}

CompletionSupport::Rewrite CompletionSupport::rewrite(complete::TextView line, int64_t from,
                                                      complete::TextView replacement)
{
    const int64_t n = complete::length(line);
    const int64_t cut = std::clamp<int64_t>(from, 0, n);
    const complete::Text head = complete::sub(line, 0, cut);
    const complete::Text tail = complete::sub(line, cut, n);
    const size_t characters = tail.empty() ? 0 : platform::Text::graphemeCount(complete::toUtf8(tail));
    Rewrite out;
    out.keys.assign(characters, u'\x7f');
    out.keys += replacement;
    out.line = head + complete::Text(replacement);
    return out;
}

} // namespace ostrel::core
