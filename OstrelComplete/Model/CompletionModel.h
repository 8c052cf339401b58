#pragma once
// The vocabulary completion shares with everything around it: the input of one completion
// (CompletionContext), its output (CompletionResult with its suggestions, pending directory
// lookups and an optional dynamic argument), spans, validation findings and the engine's
// settings. Every position is a UTF-16 unit offset into the command line; spans are half-open.
// Values are plain data and may move between threads; the lookups are shared, immutable
// objects whose continuation may run on any thread.

#include "OstrelComplete/Text/TextUtil.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::complete {

enum class ShellKind : uint8_t { posix, powerShell };

struct TextSpan {
    int64_t start = 0;
    int64_t end = 0;

    static TextSpan at(int64_t position) { return {position, position}; }
    int64_t length() const { return end - start; }
    // The end is included: a cursor right after a word counts as inside it.
    bool contains(int64_t position) const { return start <= position && position <= end; }
    std::string toString() const;   // "[3, 7)"
    bool operator==(const TextSpan&) const = default;
};

struct TextSpanHash {
    size_t operator()(const TextSpan& span) const
    {
        return std::hash<int64_t>()(span.start) * 31 + std::hash<int64_t>()(span.end);
    }
};

enum class SuggestionKind : uint8_t {
    command, subcommand, option, argument, file, folder, history, snippet, host, hint
};

struct Suggestion {
    Text text;
    Text display;
    std::optional<Text> description;
    std::optional<Text> detail;
    SuggestionKind kind = SuggestionKind::command;
    TextSpan replace;
    double score = 0;
    bool keepOpen = false;
    std::optional<Text> hostId;
    std::optional<Text> rewrittenLine;
    // Field by field; a not-a-number score is unequal to everything.
    bool operator==(const Suggestion&) const = default;
};

struct CompletionContext {
    Text line;
    int64_t cursor = -1;   // negative or past the end: the end of the line
    ShellKind shell = ShellKind::posix;
    std::optional<Text> hostId;
    bool isAlternateScreen = false;
    bool isPasswordPrompt = false;
    bool explicitlyInvoked = false;
    std::optional<Text> pinnedRemoteHostId;
};

struct DirectoryEntry {
    Text name;
    bool isDirectory = false;
    bool operator==(const DirectoryEntry&) const = default;
};

// What a listing is asked for: the folder part of the word being typed, unquoted ("." when none
// was typed), and the start of the name after it, so that a large folder is matched before it
// is cut.
struct ListingQuery {
    Text path;
    Text namePrefix;
    bool foldersOnly = false;
};

// The entries a listing gives, and how many matching ones it left out. Made from a plain vector
// of entries, so a host that lists everything returns just that.
struct DirectoryListing {
    DirectoryListing(std::vector<DirectoryEntry> entries = {}, int64_t leftOut = 0)
        : entries(std::move(entries)), leftOut(leftOut) {}
    std::vector<DirectoryEntry> entries;
    int64_t leftOut = 0;
    // The folder was not read to its end (its time ran out): names not read are neither among
    // the entries nor counted in leftOut.
    bool unfinished = false;
};

struct SavedHost {
    Text id;
    Text name;
    Text host;
    std::optional<Text> user;
    int64_t port = 22;
    std::vector<Text> aliases;
    bool operator==(const SavedHost&) const = default;
};

// An option typed before the argument, by the option's first name, with a value it was given.
struct GivenOption {
    Text name;
    Text value;
    bool operator==(const GivenOption&) const = default;
};

struct DynamicArgument {
    std::vector<Text> commandPath;
    std::optional<Text> optionName;
    std::optional<Text> argumentName;
    Text prefix;
    Text head;   // kept in front of every value: a typed option name and its "=" for an attached one
    std::vector<GivenOption> given;   // in the order typed, so a source can follow "-C DIR"
    std::vector<GivenOption> environment;   // "NAME=value" words before the command: GIT_DIR
    bool operator==(const DynamicArgument&) const = default;
};

// A listing the engine leaves to be run later. The continuation turns the listed entries into
// suggestions and may be called from any thread; a lookup without one contributes nothing.
class LookupRequest {
public:
    using Continuation = std::function<std::vector<Suggestion>(const std::vector<DirectoryEntry>&)>;
    explicit LookupRequest(Continuation continuation) : continuation(std::move(continuation)) {}
    virtual ~LookupRequest() = default;
    const Continuation continuation;
};

// A listing on the terminal's own side.
class DirectoryLookup final : public LookupRequest {
public:
    DirectoryLookup(Text path, bool foldersOnly, Continuation continuation = {}, Text namePrefix = {})
        : LookupRequest(std::move(continuation)), path(std::move(path)), foldersOnly(foldersOnly),
          namePrefix(std::move(namePrefix)) {}
    const Text path;   // as typed; "." for the current folder
    const bool foldersOnly;
    const Text namePrefix;
};

// A listing on a saved host.
class RemoteDirectoryLookup final : public LookupRequest {
public:
    RemoteDirectoryLookup(Text hostId, Text path, Continuation continuation = {}, Text namePrefix = {})
        : LookupRequest(std::move(continuation)), hostId(std::move(hostId)), path(std::move(path)),
          namePrefix(std::move(namePrefix)) {}
    const Text hostId;
    const Text path;
    const Text namePrefix;
};

struct CompletionResult {
    std::vector<Suggestion> suggestions;
    TextSpan token;
    std::vector<Text> commandPath;
    // Shared by reference with the tasks that run them; applied ones are removed by identity.
    std::vector<std::shared_ptr<LookupRequest>> pendingLookups;
    std::optional<DynamicArgument> dynamic;
    // Paths that match what was typed but are not among the suggestions: left out by a listing
    // or by the cap on suggestions.
    int64_t unlisted = 0;
    // A folder listed for it was not read to its end, so more paths may match than `unlisted`.
    bool unfinished = false;

    bool isComplete() const { return pendingLookups.empty(); }
    static const CompletionResult& empty();
};

enum class ProblemSeverity : uint8_t { warning, error };

enum class ProblemKind : uint8_t {
    missingOptionArgument,
    missingArgument,
    missingSubcommand,
    missingRequiredOption,
    unknownSubcommand,
    unknownOption,
    exclusiveOptions,
    missingDependency,
    unexpectedValue,
};

struct Problem {
    ProblemKind kind;
    ProblemSeverity severity;
    TextSpan range;
    Text message;
    std::optional<Text> suggestion;
    bool operator==(const Problem&) const = default;
};

enum class RemotePathEscaping : uint8_t { modern, legacy };

struct CompletionOptions {
    int64_t maxSuggestions = 200;
    int64_t maxHistorySuggestions = 3;   // 0 turns history off
    RemotePathEscaping remoteEscaping = RemotePathEscaping::modern;
    bool strictValidation = false;
};

// The engine's only way to see files and saved hosts. Every member is called from any thread,
// several at once. The listings are blocking calls made off the main thread; they end early,
// with CancelledError, once `cancel` is cancelled, and any failure counts as an empty listing.
// A listing may give every entry of the folder or only those the query's name prefix offers
// (EntryFilter's rule); one that cuts does so after matching and says how many it left out.
class CompletionHost {
public:
    virtual ~CompletionHost() = default;
    virtual DirectoryListing listDirectory(const ListingQuery& query, const platform::CancelToken& cancel) = 0;
    // The saved hosts matching the typed host part; returning more is harmless.
    virtual std::vector<SavedHost> findSavedHosts(const Text& prefix) = 0;
    virtual DirectoryListing listRemoteDirectory(const Text& hostId, const ListingQuery& query,
                                                 const platform::CancelToken& cancel) = 0;
};

} // namespace ostrel::complete
