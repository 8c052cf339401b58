#pragma once
// The per-account host aliases of the person's ssh configuration: "<host>-<slug>" blocks that
// reach the real host as "git" with exactly one account's key, signed by our agent. Only the
// texts live here; the accounts service writes the files.

#include <string>
#include <vector>

namespace ostrel::git {

struct SshAccount {
    std::string label;
    std::string host;
    std::string publicKeyLine;
    friend bool operator==(const SshAccount&, const SshAccount&) = default;
};

namespace SshAliases {
    inline constexpr const char* includeLine = "Include ostrel/config";

    // Lower-case ASCII letters, digits and single "-"; "account" when nothing is left.
    std::string slug(const std::string& label);
    // host + "-" + slug.
    std::string alias(const SshAccount& account);
    // The aliases of the accounts in order, made unique: a later account whose alias is
    // taken gets "-2", "-3", … (labels differing only in case or punctuation would otherwise
    // share one key file and sign with one key).
    std::vector<std::string> aliases(const std::vector<SshAccount>& accounts);
    std::string publicKeyFile(const std::string& alias);
    // A host ssh may be given as it stands: letters, digits, ".", "-" and ":" (IPv6).
    bool isPlainHost(const std::string& host);
    // A path for a quoted ssh value, "%" doubled; nothing when it holds a quote or line break.
    bool isWritablePath(const std::string& path);
    std::string buildConfig(const std::vector<SshAccount>& accounts, const std::string& folder,
                            const std::string& agentPath);
    bool hasInclude(const std::string& text);
    std::string withInclude(const std::string& text);
} // namespace SshAliases

} // namespace ostrel::git
