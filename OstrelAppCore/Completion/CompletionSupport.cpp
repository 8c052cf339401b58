#include "OstrelAppCore/Completion/CompletionSupport.h"

#include "OstrelComplete/Engine/EntryFilter.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/ShellQuote.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>

namespace ostrel::core {

namespace fs = std::filesystem;
using complete::DirectoryEntry;
using complete::Suggestion;

namespace {

// A name a login can have, so "~name" is safe to leave for the shell to expand.
bool isLoginName(std::string_view name)
{
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '-';
    });
}

// "~name" of "~name/rest": the name, when the path starts with one.
std::optional<std::string_view> tildeUser(std::string_view path)
{
    if (!path.starts_with('~'))
        return std::nullopt;
    const std::string_view name = path.substr(1, path.find('/') == std::string_view::npos ? path.npos : path.find('/') - 1);
    return isLoginName(name) ? std::optional(name) : std::nullopt;
}

std::optional<std::string> homeOf(std::string_view user)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(std::string(user).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found
        || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

} // namespace

namespace {

// The server's half of the listing, a POSIX sh script run by `sh -c`, whatever the login shell,
// with the working folder, the path, the typed name behind an "x", the two awk programs and
// whether few names are expected as its operands: none of them is ever read as program text.
//
// It filters before it sorts or looks at a name's kind. The typed name becomes a glob that
// matches it ignoring ASCII case (each letter a bracket of both cases, a glob character a "?",
// the rest itself; IFS is empty, so nothing splits), which the shell matches while it reads the
// folder, as bash's own completion does. When that leaves few names, only they are checked for
// being folders; when it leaves many, many are expected, or nothing was typed, the folder is
// listed unsorted with its entries' kinds (ls -f, or ls -A where ls has no -f) and matched in
// awk. Either way the names that match are matched exactly and tagged in awk, sorted, and cut
// to the limit. -L marks a link to a folder as a folder, as this computer's listing does. The
// script is one line: a csh login ends a command at a line break even inside quotes.
std::string listScript()
{
    std::string letters;
    for (char c = 'a'; c <= 'z'; ++c) {
        const char upper = static_cast<char>(c - 'a' + 'A');
        letters += std::string(" ") + c + "|" + upper + ") q=$q[" + c + upper + "];;";
    }
    return "LC_ALL=C; export LC_ALL; unset CDPATH; "
           "cd -- \"$1\" 2>/dev/null && cd -- \"$2\" 2>/dev/null || exit 0; "
           "w=${3#x}; a=$4; b=$5; e=$6; p=$w; q=; IFS=; "
           "while [ -n \"$p\" ]; do r=${p#?}; c=${p%\"$r\"}; p=$r; case $c in"
        + letters
        + " \\[|\\]|\\*|\\?|\\\\) q=$q?;; *) q=$q$c;; esac; done; "
          "set --; "
          "if [ -n \"$w\" ] && [ \"$e\" = few ]; then set -- $q*; [ -e \"$1\" ] || [ -L \"$1\" ] || set --; fi; "
          "if [ -z \"$w\" ] || [ \"$e\" != few ] || [ $# -gt "
        + std::to_string(CompletionSupport::NamesCheckedOneByOne)
        + " ]; then "
          "if ls -fd . >/dev/null 2>&1; then ls -1fpL; else ls -1ApL; fi 2>/dev/null; "
          "else for f; do if [ -d \"$f\" ]; then printf '%s/\\n' \"$f\"; else printf '%s\\n' \"$f\"; fi; done; "
          "fi | awk \"$a\" \"x$w\" | sort -f | awk \"$b\"";
}

// The exact match: the typed part comes in as the one operand, behind an "x" so that no awk
// reads it as an option or an assignment, and is cleared before any input is read. Each name
// that starts with it exactly (k 1), or else ignoring case (k 2), goes on tagged with k and
// whether it is a folder (0) or not (1), so that sorting puts exact matches first, folders
// first among them, then names ignoring case, then exactly.
std::string tagProgram()
{
    return "BEGIN { p = substr(ARGV[1], 2); ARGV[1] = \"\"; n = length(p); lp = tolower(p); h = substr(p, 1, 1) == \".\" } "
           "{ s = substr($0, 1, n); k = (s == p) ? 1 : ((tolower(s) == lp) ? 2 : 0); if (k == 0) next; "
           "d = sub(\"/+$\", \"\"); if ($0 == \"\" || $0 == \".\" || $0 == \"..\" || (h == 0 && substr($0, 1, 1) == \".\")) next; "
           "print k (d ? 0 : 1) $0 }";
}

// The cut: only the best kind of match (the exact ones, when there are any), at most the limit
// of them in sorted order, then a line "//N" with how many it left out.
std::string cutProgram()
{
    const std::string limit = std::to_string(CompletionSupport::ListingLimit);
    return "{ k = substr($0, 1, 1); if (b == \"\") b = k; if (k != b) next; m++; "
           "if (m <= " + limit + ") print substr($0, 3) (substr($0, 2, 1) == \"0\" ? \"/\" : \"\") } "
           "END { print \"//\" (m > " + limit + " ? m - " + limit + " : 0) }";
}

} // namespace

std::optional<platform::ShellLine> CompletionSupport::listCommand(platform::ShellRules loginShell, std::string_view path,
                                                                  std::string_view namePrefix,
                                                                  const std::optional<std::string>& workingDirectory,
                                                                  ExpectedMatches expected)
{
    static const std::string script = listScript();
    static const std::string tag = tagProgram();
    static const std::string cut = cutProgram();
    // Without a working folder the login's home, where an exec starts.
    return platform::ShellQuote::shCommand(loginShell, "sh -c {} sh {~} {~} {} {} {} {}",
                                           {script, workingDirectory ? std::string_view(*workingDirectory) : ".",
                                            path.empty() ? std::string_view(".") : path, "x" + std::string(namePrefix),
                                            tag, cut, expected == ExpectedMatches::Many ? "many" : "few"});
}

CompletionSupport::ExpectedMatches CompletionSupport::ListingMemo::expected(std::string_view folder,
                                                                            std::string_view namePrefix) const
{
    std::lock_guard lock(m_lock);
    const bool many = m_matched > NamesCheckedOneByOne && folder == m_folder && namePrefix.starts_with(m_prefix);
    return many ? ExpectedMatches::Many : ExpectedMatches::Few;
}

void CompletionSupport::ListingMemo::record(std::string_view folder, std::string_view namePrefix,
                                            const complete::DirectoryListing& listing)
{
    std::lock_guard lock(m_lock);
    m_folder = folder;
    m_prefix = namePrefix;
    m_matched = static_cast<int64_t>(listing.entries.size()) + listing.leftOut;
}

complete::DirectoryListing CompletionSupport::parseListing(std::string_view output, const complete::ListingQuery& query)
{
    int64_t leftOut = 0;
    std::string entries;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        // No name holds a "/", so only the count line starts with two.
        if (line.starts_with("//")) {
            int64_t count = 0;
            const auto digits = line.substr(2);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec == std::errc() && count > 0)
                leftOut = std::min<int64_t>(count, 1'000'000'000);
            continue;
        }
        entries.append(line).push_back('\n');
    }
    complete::EntryFilter filter(query.namePrefix, query.foldersOnly, static_cast<size_t>(ListingLimit));
    for (auto& entry : parseLs(entries, query.foldersOnly))
        filter.add(std::move(entry));
    auto listing = filter.finish();
    listing.leftOut += leftOut;
    return listing;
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
    else if (const auto home = tildeUser(path) ? homeOf(*tildeUser(path)) : std::nullopt)
        folder = fs::path(*home + std::string(path.substr(1 + tildeUser(path)->size())));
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

complete::DirectoryListing CompletionSupport::listLocal(const complete::ListingQuery& query,
                                                        const std::optional<std::string>& workingDirectory,
                                                        int64_t limit, std::chrono::milliseconds time)
{
    const auto folder = localFolder(complete::toUtf8(query.path), workingDirectory);
    if (!folder)
        return {};
    const auto deadline = std::chrono::steady_clock::now() + time;
    complete::EntryFilter filter(query.namePrefix, query.foldersOnly, static_cast<size_t>(std::max<int64_t>(limit, 0)));
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), &::closedir);
    if (!dir)
        return {};
    // Most names of a large folder are ruled out on their bytes, before any conversion: a
    // hidden one, or one whose first character is ASCII and differs from the typed one's even
    // ignoring case (an ASCII character folds to an ASCII one).
    const std::string prefix = complete::toUtf8(query.namePrefix);
    const bool hidden = prefix.starts_with('.');
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    size_t read = 0;
    bool unfinished = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (++read % 256 == 0 && std::chrono::steady_clock::now() >= deadline) {
            unfinished = true;   // a folder too large to read in time offers what was read, and says so
            break;
        }
        const char* raw = entry->d_name;
        if (raw[0] == '.' && !hidden)
            continue;
        if (!prefix.empty() && std::strncmp(raw, prefix.data(), prefix.size()) != 0) {
            const auto a = static_cast<unsigned char>(raw[0]), b = static_cast<unsigned char>(prefix[0]);
            if (a < 0x80 && b < 0x80 && fold(a) != fold(b))
                continue;
        }
        complete::Text name = complete::fromUtf8(raw);
        if (!filter.wants(name))
            continue;
        // The entry's own type, unless it is a link (or the system does not say): then whether
        // it leads to a folder.
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat target{};
            isFolder = ::fstatat(::dirfd(dir.get()), raw, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        filter.add({std::move(name), isFolder});
    }
    auto listing = filter.finish();
    listing.unfinished = unfinished;
    return listing;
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
