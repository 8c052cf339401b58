#pragma once
// The marks of a command an AI tool runs in a terminal tab: the typed line makes the shell
// print an OSC 1337 sequence with a random nonce before the command runs, and another with the
// nonce and the exit status after its output, so the caller knows what it printed, when it
// finished and how. The echo of the typed line holds the nonce only in backslash form, so it
// never matches. Pure functions.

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
    // The line to type (no line break): a space, the start mark, the trimmed command and the
    // end marker trailer.
    std::string line(std::string_view command, std::string_view nonce);
    // None until the marker with this nonce and its BEL are in the text.
    std::optional<Finished> finished(std::string_view text, std::string_view nonce);
    // The command's output in captured text: plain, what follows the start mark (before it
    // has come, what follows the echoed line), blank lines at both ends dropped.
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
