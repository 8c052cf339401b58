#pragma once
// One connection as another program saved it, before anything is stored: the common result of
// the ssh config reader and the PuTTY importer. Also the two small readers they share: the
// case-ignoring "*"/"?" matcher and the strict decimal reader.

#include "OstrelSessions/Serial/SerialOptions.h"
#include "OstrelSessions/Ssh/PortForwardSpec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

enum class ImportedProtocol : uint8_t { Ssh, Telnet, Serial, Raw, Unsupported };

std::string_view toString(ImportedProtocol protocol);
// Exactly the five texts, letter case included.
std::optional<ImportedProtocol> parseImportedProtocol(std::string_view text);

struct ImportedJump {
    std::string host;                   // IPv6 without brackets
    std::optional<int64_t> port;
    std::optional<std::string> username;

    bool operator==(const ImportedJump&) const = default;

    // A jump-host setting ("a@b:22,ssh://c,[fe80::1]:2222") as hops, first hop first. Never
    // fails: what it cannot use it drops.
    static std::vector<ImportedJump> parseChain(const std::optional<std::string>& text);
};

struct ImportedProxy {
    std::string kind;                   // lower case: socks4, socks5, http, telnet, command
    std::string host;
    int64_t port = 0;
    std::optional<std::string> username;

    bool operator==(const ImportedProxy&) const = default;
};

struct ImportedClient {
    ImportedClient(std::string name, std::string source) : name(std::move(name)), source(std::move(source)) {}

    std::string name;
    std::string source;                 // "ssh_config" or "putty"
    ImportedProtocol protocol = ImportedProtocol::Ssh;
    std::string host;
    int64_t port = 0;                   // 0: the source named none
    std::optional<std::string> username;
    std::vector<std::string> identityFiles;
    std::vector<ImportedJump> proxyJump;
    std::optional<ImportedProxy> proxy;
    std::optional<int64_t> keepAliveSeconds;
    std::vector<PortForwardSpec> forwards;
    std::optional<SerialOptions> serial;
    std::vector<std::string> warnings;  // one sentence per setting that was not carried over

    bool operator==(const ImportedClient&) const = default;
};

// ASCII digits only, fitting a signed 64-bit integer ("0022" is 22); anything else is nothing.
std::optional<int64_t> plainNumber(std::string_view text);

namespace Glob {
    // "*" any run, "?" one scalar, all else itself; letter case ignored. No classes, no escapes.
    bool isMatch(std::string_view pattern, std::string_view text);
    // The form both sides are compared in: lower-cased, as scalars. Folding once and matching
    // many times is what a reader of many patterns does.
    std::u32string fold(std::string_view text);
    // isMatch of two folded texts. Greedy, going back only to the last "*", so the work is at
    // most the product of the two lengths whatever the pattern (no backtracking over earlier
    // stars); `steps` grows by the comparisons made.
    bool matchFolded(std::u32string_view pattern, std::u32string_view text, size_t& steps);
} // namespace Glob

} // namespace ostrel::sessions
