#pragma once
// Functions between a terminal tab and the completion engine that keep no state: the remote
// command that lists a folder and the reading of its output, listing a folder on this
// computer, the local shell's kind, whether the screen shows what was typed, which suggestions
// are worth showing, and the keystrokes that turn the shell's line into an accepted one.
// Offsets into a command line count UTF-16 units, as the engine does. Any thread may call.

#include "OstrelComplete/Model/CompletionModel.h"
#include "OstrelPlatform/ShellQuote.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace CompletionSupport {
    // A listing keeps the best this many of the names that match what was typed; the whole
    // folder is read first, for at most ListingTime on this computer.
    constexpr int64_t ListingLimit = 400;
    constexpr auto ListingTime = std::chrono::milliseconds(1500);
    constexpr int64_t ShownSuggestions = 8;

    // The shell line, for a login shell of `loginShell`'s rules, that lists `path` (empty: ".")
    // one entry a line, folders marked with "/", only the names `namePrefix` offers
    // (completion's rule, case folded for ASCII only), at most ListingLimit of them, folders
    // first, then a line "//N" with how many it left out. A leading "~" or "~name" (a login's
    // name) is left to expand. The listing runs only when changing to `workingDirectory` worked:
    // a failed change would list the login folder as if it were the shell's. Nothing when the
    // login shell could read a name otherwise.
    // The names are matched before anything is sorted or checked: up to NamesCheckedOneByOne
    // matching names are checked for being folders one by one, more are read with the
    // folder's own listing, unsorted. With ExpectedMatches::Many that listing is read at once,
    // without first matching the names (which costs as much as the listing when nearly all of
    // them match).
    constexpr int64_t NamesCheckedOneByOne = 1000;
    enum class ExpectedMatches : uint8_t { Few, Many };
    std::optional<platform::ShellLine> listCommand(platform::ShellRules loginShell, std::string_view path,
                                                   std::string_view namePrefix,
                                                   const std::optional<std::string>& workingDirectory,
                                                   ExpectedMatches expected = ExpectedMatches::Few);
    std::vector<complete::DirectoryEntry> parseLs(std::string_view output, bool foldersOnly);
    // The output of listCommand as the listing for `query`: its entries matched and cut again
    // here, with the count the server left out added.
    complete::DirectoryListing parseListing(std::string_view output, const complete::ListingQuery& query);

    // The last listing of a folder over a connection, for the next keystroke's: a name that
    // extends one that matched many is expected to match many too. Only the listing's speed
    // depends on it, never what it lists. Any thread.
    class ListingMemo {
    public:
        ExpectedMatches expected(std::string_view folder, std::string_view namePrefix) const;
        void record(std::string_view folder, std::string_view namePrefix, const complete::DirectoryListing& listing);

    private:
        mutable std::mutex m_lock;   // guards the three below
        std::string m_folder;
        std::string m_prefix;
        int64_t m_matched = -1;
    };
    // One level of a folder on this computer, every entry read (for at most `time`, past which
    // the listing is marked unfinished), the best `limit` of those `query` offers kept; a
    // relative path needs a working folder. Nothing when the folder cannot be read.
    complete::DirectoryListing listLocal(const complete::ListingQuery& query,
                                         const std::optional<std::string>& workingDirectory, int64_t limit,
                                         std::chrono::milliseconds time = ListingTime);
    complete::ShellKind shellKind(const std::optional<std::string>& localProfile);

    // Whether the screen shows what was typed at the cursor: `beforeCursor` (the screen's last
    // TypedCells cells before the cursor, a wrapped line's rows joined, blanks kept) ends with
    // the last 24 characters of `typed`, compared case-sensitively; never for an empty `typed`.
    // Reading up to the cursor, not the trimmed row, keeps a typed trailing space and ignores
    // what a line editor draws after the cursor.
    constexpr int64_t TypedTail = 24;
    constexpr int64_t TypedCells = 2 * TypedTail;   // a character takes at most two cells
    bool screenShows(std::string_view beforeCursor, std::string_view typed);

    // Drops suggestions whose acceptance would change nothing; hints and rewrites stay.
    std::vector<complete::Suggestion> worthShowing(const std::vector<complete::Suggestion>& suggestions,
                                                   complete::TextView line, int64_t max);

    struct Rewrite {
        complete::Text keys;   // one DEL per character of the replaced tail, then the replacement
        complete::Text line;
        bool operator==(const Rewrite&) const = default;
    };
    Rewrite rewrite(complete::TextView line, int64_t from, complete::TextView replacement);
} // namespace CompletionSupport

} // namespace ostrel::core
