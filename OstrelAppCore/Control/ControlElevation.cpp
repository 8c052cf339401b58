#include "OstrelAppCore/Control/ControlElevation.h"

#include "OstrelAppCore/Audit/AuditClock.h"
#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace ostrel::core {

using platform::Regex;

ControlElevation::State ControlElevation::state(const data::ClientOptions& options, const data::Timestamp& now)
{
    if (options.elevation == "on")
        return State::Active;
    if (options.elevation != "timed" || !options.elevationStart || !options.elevationEnd)
        return State::Off;
    const auto at = now.date();
    if (at < options.elevationStart->date())
        return State::Scheduled;
    if (at < options.elevationEnd->date())
        return State::Active;
    return State::Expired;
}

bool ControlElevation::isActive(const data::ClientOptions& options, const data::Timestamp& now)
{
    return state(options, now) == State::Active;
}

const std::vector<ControlElevation::Choice> ControlElevation::startChoices{
    {"Now", 0}, {"In 15 minutes", 15}, {"In 1 hour", 60}, {"In 4 hours", 240}};
const std::vector<ControlElevation::Choice> ControlElevation::durationChoices{
    {"15 minutes", 15}, {"30 minutes", 30}, {"1 hour", 60},    {"2 hours", 120},
    {"4 hours", 240},   {"8 hours", 480},   {"24 hours", 1440}};

namespace {

double secondsSince1970(const data::Timestamp& stamp)
{
    return stamp.date().time_since_epoch().count();
}

// "HH:mm" on a 24-hour clock, in the fixed locale, in the zone named.
std::string clock(const data::Timestamp& stamp, std::string_view timeZone)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("HH:mm"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return {};
    std::unique_ptr<icu::TimeZone> zone(
        timeZone.empty() ? icu::TimeZone::createDefault()
                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                               icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
    format.adoptTimeZone(zone.release());
    icu::UnicodeString text;
    format.format(secondsSince1970(stamp) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The seconds left, rounded up to whole minutes: "7 min", "119 min", "2 h 00 min".
std::string minutesLeft(double seconds)
{
    const auto minutes = static_cast<int64_t>(std::ceil(seconds / 60.0));
    if (minutes < 120)
        return fmt::format("{} min", minutes);
    return fmt::format("{} h {:02d} min", minutes / 60, minutes % 60);
}

} // namespace

std::string ControlElevation::describe(const data::ClientOptions& options, const data::Timestamp& now,
                                       std::string_view timeZone)
{
    switch (state(options, now)) {
    case State::Off:
        return "Off";
    case State::Scheduled:
        return "Starts at " + clock(*options.elevationStart, timeZone) + " and lasts until " +
               clock(*options.elevationEnd, timeZone);
    case State::Active:
        if (options.elevation == "timed" && options.elevationEnd)
            return "Elevated until " + clock(*options.elevationEnd, timeZone) + " (" +
                   minutesLeft(secondsSince1970(*options.elevationEnd) - secondsSince1970(now)) + " left)";
        return "Elevated until you turn it off";
    case State::Expired:
        return "Was elevated until " + clock(*options.elevationEnd, timeZone) + ": off now";
    }
    return "Off";
}

void ControlElevation::setTimed(data::ClientOptions& options, int64_t startInMinutes, int64_t lastMinutes,
                                const data::Timestamp& now)
{
    const auto start = now.addingSeconds(static_cast<double>(startInMinutes) * 60.0);
    options.elevation = "timed";
    options.elevationStart = start;
    options.elevationEnd = start.addingSeconds(static_cast<double>(lastMinutes) * 60.0);
}

std::string ControlElevation::label(const data::ClientOptions& options, const data::Timestamp& now,
                                    const platform::TimeZone& zone)
{
    if (state(options, now) != State::Active)
        return "off";
    if (options.elevation == "timed" && options.elevationEnd) {
        const AuditClock end = AuditClock::local(*options.elevationEnd, zone);
        return "until " + AuditTime{end.hour, end.minute}.text();
    }
    return "on";
}

namespace {

const Regex& promptLine()
{
    static const Regex pattern(R"(^\s*(\[sudo[^\]\r\n]*\]\s*)?password( for [^\r\n:]*)?:$)", Regex::Option::CaseInsensitive);
    return pattern;
}

const Regex& promptAnywhere()
{
    static const Regex pattern(R"(^\s*(\[sudo[^\]\r\n]*\]\s*)?password( for [^\r\n:]*)?:)",
                               Regex::Option::CaseInsensitive | Regex::Option::Multiline);
    return pattern;
}

constexpr std::string_view Refused = " (the account may not be allowed to use sudo, or the saved password is wrong).";

} // namespace

bool ControlElevation::atPasswordPrompt(std::string_view text)
{
    const std::string plain = ControlText::plain(text);
    const size_t lf = plain.rfind('\n');
    const std::string last = lf == std::string::npos ? plain : plain.substr(lf + 1);
    return promptLine().matches(platform::Text::trimWhitespaceAndNewlines(last));
}

int64_t ControlElevation::promptCount(std::string_view text)
{
    return static_cast<int64_t>(promptAnywhere().allMatches(ControlText::plain(text)).size());
}

bool ControlElevation::wasRefused(std::string_view text)
{
    const std::string lower = platform::Text::lowercased(ControlText::plain(text));
    return lower.find("sorry, try again") != std::string::npos || lower.find("authentication failed") != std::string::npos;
}

std::string ControlElevation::quote(std::string_view text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string ControlElevation::wrap(std::string_view command)
{
    // Absolute, and past any function or alias of the shell's called sudo.
    return "command /usr/bin/sudo -n sh -c " + quote(platform::Text::trimWhitespaceAndNewlines(command));
}

std::string ControlElevation::hide(std::string_view text, const std::vector<std::string>& secrets)
{
    std::string out = data::ServiceCatalog::redact(text, secrets);
    static constexpr std::string_view Mask = "\u2022\u2022\u2022\u2022";
    for (const auto& secret : secrets) {
        if (secret.empty() || platform::Text::toUtf16(secret).size() >= 6)
            continue;
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + Mask.size()))
            out.replace(at, secret.size(), Mask);
    }
    return out;
}

ControlElevation::Primed ControlElevation::prime(Terminal& terminal, bool passwordSaved, double timeoutSeconds,
                                                 const platform::CancelToken& cancel)
{
    const std::string nonce = ControlCommand::nonce();
    terminal.clear();
    terminal.write(ControlCommand::line("command /usr/bin/sudo -n true", nonce) + "\r");
    const auto deadline = platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(
                                                       std::chrono::duration<double>(timeoutSeconds));
    std::optional<ControlCommand::Finished> done;
    for (;;) {
        const std::string seen = terminal.buffer();
        if ((done = ControlCommand::finished(seen, nonce)))
            break;
        if (!terminal.connected() || platform::Clock::now() >= deadline || cancel.isCancelled())
            break;
        terminal.waitForMore(seen.size(), deadline, cancel);
    }
    cancel.throwIfCancelled();
    if (!done)
        return {false,
                std::string("Couldn't check sudo on that session: ")
                    + (terminal.connected() ? "it did not answer in time." : "the session ended."),
                false};
    if (done->exitCode == 0)
        return {true, "sudo is ready.", false};
    return {false, passwordSaved ? std::string() : std::string(noPassword), true};
}

std::string ControlElevation::channelMark()
{
    return "ostrel-elevated-" + ControlCommand::nonce();
}

std::string ControlElevation::channelCommand(std::string_view command, const std::optional<std::string>& folder,
                                             std::string_view mark)
{
    // The elevated shell drops what is left of standard input, so a sudo that asked for
    // nothing never hands the password on to the command.
    const std::string script = "exec </dev/null\nprintf '%s\\n' " + std::string(mark) + "\n"
        + platform::Text::trimWhitespaceAndNewlines(command);
    std::string line = folder && !folder->empty() ? "cd -- " + quote(*folder) + " && " : std::string();
    return line + "/usr/bin/sudo -S -p '' sh -c " + quote(script) + " 2>&1";
}

ControlElevation::ChannelRun ControlElevation::readChannel(const sessions::ExecResult& result, std::string_view mark)
{
    ChannelRun run;
    const std::string all = result.stdOut + (result.stdErr.empty() ? "" : "\n" + result.stdErr);
    const std::string line = std::string(mark) + "\n";
    const size_t at = all.find(line);
    if (at != std::string::npos) {
        run.output = all.substr(at + line.size());
        while (!run.output.empty() && (run.output.back() == '\n' || run.output.back() == '\r'))
            run.output.pop_back();
        if (!result.timedOut)
            run.exitCode = result.exitCode;
        return run;
    }
    if (result.timedOut)
        return run;
    // sudo never started the command: its last word says why.
    std::string last;
    size_t end = all.size();
    while (end > 0) {
        const size_t lf = all.rfind('\n', end - 1);
        const size_t start = lf == std::string::npos ? 0 : lf + 1;
        const std::string candidate = platform::Text::trimWhitespace(std::string_view(all).substr(start, end - start));
        if (!candidate.empty()) {
            last = candidate;
            break;
        }
        if (lf == std::string::npos)
            break;
        end = lf;
    }
    run.refusal = "sudo refused: " + ControlText::tail(last, 300) + std::string(Refused);
    return run;
}

} // namespace ostrel::core
