#pragma once
// Reads an OpenSSH client configuration into one imported client per literal Host alias, with
// the settings OpenSSH would apply to that alias (first value wins). Only the keywords a saved
// client can hold are read; Include is never followed and ProxyCommand never run.
// Each alias meets only the Host patterns that can match it, and a read has a budget in
// proportion to the file's size, for its work and for what it builds: a file shaped to ask for
// more (every alias against every pattern, thousands of settings given to every host) is
// refused with SshConfigTooCostly instead of being read for minutes.

#include "OstrelSessions/Import/ImportedClient.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

class SshConfigTooCostly : public Error {
public:
    SshConfigTooCostly();
};

namespace SshConfigParser {
    // A read's budget: a fixed part and a part for each byte of the file, once in steps of work
    // (a lookup, a comparison, a setting given to a host) and once in bytes built. Real configs
    // of every shape take under 8 steps and 45 bytes a byte; one client per alias is about 500
    // bytes, which the fixed part holds for a Host line of a hundred thousand aliases.
    struct Limits {
        size_t fixedSteps = size_t{16} << 20;
        size_t stepsPerByte = 64;
        size_t fixedBytes = size_t{64} << 20;
        size_t bytesPerByte = 64;
    };
    // No host name is longer than 255 bytes; a longer pattern is no host's and matches nothing.
    constexpr size_t MaxPatternBytes = 1024;

    std::string defaultPath();      // ~/.ssh/config

    // Throws SshConfigTooCostly past the budget and CancelledError once `cancel` is cancelled,
    // which it looks at as it goes; nothing else.
    std::vector<ImportedClient> parse(std::string_view text,
                                      const std::optional<std::string>& homeDirectory = std::nullopt,
                                      const platform::CancelToken& cancel = {}, const Limits& limits = {});
    // The default file as UTF-8, read as parse reads; missing, unreadable or not a regular file
    // gives nothing.
    std::vector<ImportedClient> parseDefaultFile();

    // Exposed for tests: one line to its words (quotes, "#" comments, the keyword "=").
    std::vector<std::string> tokenize(std::string_view line);
    // "%d", "%h", "%n", "%r", "%%" and a leading "~/".
    std::string expandPath(std::string_view path, const std::string& home, const std::string& alias,
                           const std::string& host, const std::optional<std::string>& user);
} // namespace SshConfigParser

} // namespace ostrel::sessions
