#pragma once
// Reads an OpenSSH client configuration into one imported client per literal Host alias, with
// the settings OpenSSH would apply to that alias (first value wins). Only the keywords a saved
// client can hold are read; Include is never followed and ProxyCommand never run. Nothing
// here throws.

#include "OstrelSessions/Import/ImportedClient.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

namespace SshConfigParser {
    std::string defaultPath();      // ~/.ssh/config

    std::vector<ImportedClient> parse(std::string_view text,
                                      const std::optional<std::string>& homeDirectory = std::nullopt);
    // The default file as UTF-8; missing, unreadable or not a regular file gives nothing.
    std::vector<ImportedClient> parseDefaultFile();

    // Exposed for tests: one line to its words (quotes, "#" comments, the keyword "=").
    std::vector<std::string> tokenize(std::string_view line);
    // "%d", "%h", "%n", "%r", "%%" and a leading "~/".
    std::string expandPath(std::string_view path, const std::string& home, const std::string& alias,
                           const std::string& host, const std::optional<std::string>& user);
} // namespace SshConfigParser

} // namespace ostrel::sessions
