#pragma once
// Remote path targets: a word read as "[user@]host:path" (scp, rsync, sftp) or "[user@]host"
// (ssh, sftp), told apart from local paths, web addresses, drive paths and options; the saved
// hosts a target names; and the split of a typed path into what stays, the folder to list and
// the partial name.

#include "OstrelComplete/Model/CompletionModel.h"

#include <optional>
#include <set>
#include <vector>

namespace ostrel::complete {

struct RemoteTarget {
    std::optional<Text> user;   // may be empty ("@host")
    Text host;                  // brackets removed
    Text path;                  // as written after the colon

    Text userHost() const { return user ? *user + u"@" + host : host; }
    bool operator==(const RemoteTarget&) const = default;

    static std::optional<RemoteTarget> tryParse(const std::optional<Text>& word);
    static std::optional<RemoteTarget> tryParseHostOnly(const std::optional<Text>& word);
    // The colon between host and path, -1 when a separator comes first or there is none.
    static int64_t findColon(TextView units);
};

namespace RemoteMatching {
    struct HostMatch {
        SavedHost host;
        bool byAlias = false;
    };
    // "rsync", "scp", "sftp", "ssh".
    const std::set<Text>& commands();
    // The saved hosts whose address, name or alias is the target's host, in the host's order.
    std::vector<HostMatch> match(CompletionHost& host, const RemoteTarget& target);
    // Listings start in the login folder, so a home-relative folder becomes relative.
    Text normalizeDirectory(const Text& directory);
} // namespace RemoteMatching

struct PathToken {
    Text rawHead;                     // typed text up to the split, unchanged
    Text directory;                   // the folder part after the fixed head, unquoted
    Text namePrefix;                  // the partial name, unquoted
    std::optional<char16_t> openQuote;
    char16_t separator = u'/';

    // `headLength` leading units form a fixed head ("user@host:", "--out=") never split.
    static PathToken split(TextView raw, int64_t headLength, ShellKind shell);
};

} // namespace ostrel::complete
