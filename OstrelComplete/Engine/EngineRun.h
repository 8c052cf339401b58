#pragma once
// One completion of the engine: the parsed line, what the sources have found so far and the
// lookups they left. Private to the engine; made for one `complete` call and dropped after it.
// The sources append in the order `suggest` calls them, which breaks ties between equal scores.

#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelComplete/Shell/ShellParser.h"
#include "OstrelComplete/Specs/SpecWalker.h"

namespace ostrel::complete {

class EngineRun {
public:
    EngineRun(const CompletionEngine& engine, const CompletionContext& context, ParsedLine parsed);
    CompletionResult execute();

    static std::vector<Suggestion> buildEntries(const std::vector<DirectoryEntry>& entries, const PathToken& token,
                                                TextSpan replace, ShellKind shell, bool foldersOnly, bool legacy,
                                                const std::optional<Text>& hostId);

private:
    void suggest(SpecWalker& walker);
    void addPathLookup(int64_t offset, bool foldersOnly);
    void addPlainPathLookup() { addPathLookup(0, false); }

    // Suggestion sources.
    void suggestCommands(const Text& prefix);
    void addSnippets(const Text& prefix);
    void addHistory();
    void suggestSubcommands(const SpecCommand& command, const Text& prefix);
    void suggestOptions(const SpecWalker& walker, const Text& prefix);
    void addArgSuggestions(const SpecWalker& walker, const SpecArg& arg, const Text& prefix, int64_t offset,
                           const std::optional<Text>& optionName);
    void addAdditionalSuggestions(const SpecCommand& command, const Text& prefix);
    static bool excludedByUsed(const SpecWalker& walker, const SpecOption& option);

    // Remote-aware completion for ssh, scp, sftp and rsync, and the hints.
    void suggestRemoteAware(const SpecWalker& walker, const Text& prefix);
    // With `portFor`, a host on another port than 22 is inserted after that command's port flag.
    // flagAt: where the port flag goes when it cannot stand before the host text itself.
    void suggestHosts(const Text& typed, bool appendColon, const std::optional<Text>& portFor,
                      std::optional<int64_t> flagAt = std::nullopt);
    void suggestRemotePath(const RemoteTarget& target, bool sftp);
    // ssh's -J list: saved hosts for its last entry, a port other than 22 written after ":".
    void suggestJumpHosts(const Text& typed);
    // rsync's -e command already on the line that names no port: where it stands (with its
    // head, "--rsh=" or "-e", when attached) and the command a saved host's port is added to.
    struct RemoteShellWord {
        TextSpan span;
        Text head;
        Text command;
    };
    std::optional<RemoteShellWord> remoteShellWithoutPort(const SpecWalker& walker) const;
    void addRemoteHints(const SpecWalker& walker);
    Suggestion hint(Text display, Text description, double score) const;

    const CompletionEngine& e;
    const CompletionContext& ctx;
    ParsedLine parsed;
    std::vector<Suggestion> out;
    std::vector<std::shared_ptr<LookupRequest>> lookups;
    TextSpan token;
    Text prefix;
    Text rawPrefix;
    std::optional<DynamicArgument> dynamic;
    bool exclusive = false;
    std::optional<RemoteShellWord> rshWord;
};

// Contains "/" or "\", or begins with "." or "~".
bool isPathLike(TextView text);

// Which of an item's names the typed prefix picks, and how well.
enum class NameMatch : uint8_t { exact, prefix, ignoringCase };
struct NameChoice {
    Text name;
    NameMatch match;
};
// The first name that begins with the prefix, exactly or else ignoring case; with
// `optionsOnly` only names beginning with "-" count.
std::optional<NameChoice> chooseName(const std::vector<Text>& names, TextView prefix, bool optionsOnly);

} // namespace ostrel::complete
