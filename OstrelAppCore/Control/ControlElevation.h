#pragma once
// Sudo elevation of a saved client: whether it is in force at a moment, the sentence that
// describes it, the choices of a timed window, sudo's password prompt in terminal text, and
// running an AI tool's command as root. An AI tool's command runs as root only through sudo
// rules that ask no password: every process of the account (its shell and start-up files,
// ~/.ssh/rc, ~/.ssh/environment, the PATH) may run code the AI tool wrote, so the saved
// password is never given to any of them, on any channel, typed or piped.

#include "OstrelData/ClientOptions.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/TimeZone.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace ControlElevation {
    enum class State : uint8_t { Off, Scheduled, Active, Expired };

    // "on": active; "timed": by the window [start, end); anything else, or a window missing an
    // end, off.
    State state(const data::ClientOptions& options, const data::Timestamp& now);
    bool isActive(const data::ClientOptions& options, const data::Timestamp& now);
    // One sentence for the client's settings; clock times "HH:mm" in `timeZone` (an IANA name;
    // empty: this computer's zone).
    std::string describe(const data::ClientOptions& options, const data::Timestamp& now, std::string_view timeZone);
    // A timed window from now + startInMinutes, lasting lastMinutes.
    void setTimed(data::ClientOptions& options, int64_t startInMinutes, int64_t lastMinutes, const data::Timestamp& now);
    // The short form for lists: "off", "until HH:mm" (a timed window, in the zone) or "on".
    std::string label(const data::ClientOptions& options, const data::Timestamp& now, const platform::TimeZone& zone);

    using Choice = std::pair<std::string, int64_t>;   // title, minutes
    extern const std::vector<Choice> startChoices;
    extern const std::vector<Choice> durationChoices;

    // The plain text's last line, trimmed, is "password:", "password for …:" or either after a
    // "[sudo…]" tag, in any letter case.
    bool atPasswordPrompt(std::string_view text);

    // The text as one single-quoted shell word.
    std::string quote(std::string_view text);
    // The trimmed command run as root by sudo, which fails rather than asking for a password.
    // A command of plain words reaches sudo as those words, so a sudoers rule for exactly that
    // command applies; anything else runs through sh -c.
    std::string wrap(std::string_view command);
    // The answer for an AI tool when sudo would not run a wrapped command without a password
    // (its output and exit code), naming `user` in the advice; none when sudo ran it.
    std::optional<std::string> refusal(std::string_view output, int64_t exitCode, std::string_view user);

    // The forms a secret can leave a host in: itself, hex, percent-encoding, and the parts of
    // base64 (standard and URL-safe) that stay the same wherever the secret sits in the encoded
    // bytes. Encoded forms shorter than 6 characters are left out, since they match too much.
    std::vector<std::string> secretForms(std::string_view secret);
    // Every non-empty secret masked, the short ones too, and each one's encoded forms.
    std::string hide(std::string_view text, const std::vector<std::string>& secrets);
} // namespace ControlElevation

} // namespace ostrel::core
