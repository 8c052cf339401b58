#pragma once
// The end marker of a command an AI tool runs in a terminal tab: the typed line carries a
// trailer that makes the shell print an OSC 1337 sequence with a random nonce and the exit
// status after the command's own output, so the caller knows when it finished, how, and what
// it printed. The echo of the typed line holds the nonce only in backslash form, so it never
// matches. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace ControlCommand {
    struct Finished {
        std::string output;
        int64_t exitCode = -1;
        bool operator==(const Finished&) const = default;
    };

    // Refuses, with a ControlError, an empty command, one of several lines, and one that ends
    // with a single "&".
    void check(std::string_view command);
    // Ten lower-case hexadecimal characters from a new random UUID.
    std::string nonce();
    // The line to type (no line break): a space, the trimmed command and the marker trailer.
    std::string line(std::string_view command, std::string_view nonce);
    // None until the marker with this nonce and its BEL are in the text.
    std::optional<Finished> finished(std::string_view text, std::string_view nonce);
    // The command's output in captured text: plain, without the echoed line or what came
    // before it, blank lines at both ends dropped.
    std::string output(std::string_view text, std::string_view nonce);
} // namespace ControlCommand

namespace ControlText {
    // The text when it has at most `limit` user-perceived characters, else its first `limit`
    // and a note of how many more there were.
    std::string head(std::string_view text, size_t limit);
    // The text when it has at most `limit` user-perceived characters, else a note of how many
    // earlier ones were left out and its last `limit`.
    std::string tail(std::string_view text, size_t limit);
} // namespace ControlText

} // namespace ostrel::core
