#pragma once
// Sudo elevation of a saved client: whether it is in force at a moment, the sentence that
// describes it, the choices of a timed window, sudo's password prompt in terminal text, and
// running an AI tool's command as root. The saved password never goes into the AI's own shell
// (a function, alias, trap or fake program there could read it): the shell is only asked
// whether sudo works without one; otherwise the command runs on a channel of its own with the
// password on sudo's standard input.

#include "OstrelData/ClientOptions.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/TimeZone.h"
#include "OstrelSessions/Ssh/ExecResult.h"

#include <cstdint>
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
    // Lines of the plain text that start with such a prompt.
    int64_t promptCount(std::string_view text);
    // sudo said the password was wrong.
    bool wasRefused(std::string_view text);

    // The text as one single-quoted shell word.
    std::string quote(std::string_view text);
    // The trimmed command run as root by sudo, which fails rather than asking for a password.
    std::string wrap(std::string_view command);
    // Every non-empty secret masked, the short ones too.
    std::string hide(std::string_view text, const std::vector<std::string>& secrets);

    // The AI session a check types into and reads back; its waits block the calling thread.
    class Terminal {
    public:
        virtual ~Terminal() = default;
        virtual std::string buffer() const = 0;     // everything received since clear()
        virtual bool connected() const = 0;
        virtual void clear() = 0;
        virtual void write(const std::string& text) = 0;
        // Until the buffer passes `seenBytes`, the session ends, the deadline or a cancel.
        virtual void waitForMore(size_t seenBytes, platform::Deadline deadline, const platform::CancelToken& cancel) = 0;
    };

    struct Primed {
        bool ok = false;             // sudo runs without a password now
        std::string message;         // for the AI tool when not ok
        bool wantsPassword = false;  // sudo answered, but needs a password
        bool operator==(const Primed&) const = default;
    };
    static constexpr std::string_view noPassword =
        "sudo asks for a password on this host and no password is saved for this client, so Ostrel can't elevate. The "
        "person can save one in the client's settings.";
    // Asks the session whether sudo runs without a password ("sudo -n true"); nothing else is
    // typed. `passwordSaved` picks the message when it needs one.
    Primed prime(Terminal& terminal, bool passwordSaved, double timeoutSeconds, const platform::CancelToken& cancel);

    // The command line of a channel of its own that runs `command` as root in `folder` (the
    // account's home when none), reading the password from standard input; what the
    // elevated shell prints first is `mark` on a line of its own, so a run that never got
    // past sudo is told apart from a command that failed.
    std::string channelCommand(std::string_view command, const std::optional<std::string>& folder, std::string_view mark);
    // A fresh mark for channelCommand.
    std::string channelMark();
    struct ChannelRun {
        std::optional<int64_t> exitCode;    // none: sudo refused, or it did not finish
        std::string output;                 // the command's, stdout then stderr
        std::optional<std::string> refusal; // "sudo refused: …" when sudo never ran it
    };
    ChannelRun readChannel(const sessions::ExecResult& result, std::string_view mark);
} // namespace ControlElevation

} // namespace ostrel::core
