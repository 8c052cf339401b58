#pragma once
// Absolute URLs taken apart, and references resolved against a base, by the same parser the
// HTTP client uses, so a check on a URL looks at the address the client will really reach.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

struct Url {
    std::string text;             // the normalised absolute form
    std::string scheme;           // lower case
    std::string host;             // as written, IPv6 literals in brackets, no zone
    std::optional<uint16_t> port; // only when written

    // Any scheme; absent when the text is no absolute URL. A URL without a host parses with an
    // empty host.
    static std::optional<Url> parse(std::string_view text);
    // `reference` (absolute, or relative to this URL) as an absolute URL.
    std::optional<Url> resolve(std::string_view reference) const;
};

} // namespace ostrel::platform
