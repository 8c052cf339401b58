#include "OstrelAppCore/Control/ControlElevation.h"

#include "OstrelAppCore/Audit/AuditClock.h"
#include "OstrelAppCore/Control/ControlText.h"
#include "OstrelAI/Redactor.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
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

} // namespace

bool ControlElevation::atPasswordPrompt(std::string_view text)
{
    const std::string plain = ControlText::plain(text);
    const size_t lf = plain.rfind('\n');
    const std::string last = lf == std::string::npos ? plain : plain.substr(lf + 1);
    return promptLine().matches(platform::Text::trimWhitespaceAndNewlines(last));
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

namespace {

// Words the shell would pass on unchanged: no quoting, expansion, globbing or operators.
std::optional<std::vector<std::string>> plainWords(std::string_view command)
{
    static constexpr std::string_view Plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    std::vector<std::string> words;
    size_t at = 0;
    while (at < command.size()) {
        if (command[at] == ' ' || command[at] == '\t') {
            ++at;
            continue;
        }
        const size_t end = command.find_first_of(" \t", at);
        const std::string_view word = command.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (word.find_first_not_of(Plain) != std::string_view::npos)
            return std::nullopt;
        words.emplace_back(word);
        at += word.size();
    }
    // An assignment first would be sudo's environment, not the program.
    if (words.empty() || words.front().find('=') != std::string::npos || words.front().front() == '-')
        return std::nullopt;
    return words;
}

} // namespace

std::string ControlElevation::wrap(std::string_view command)
{
    // Absolute, and past any function or alias of the shell's called sudo.
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(command);
    std::string line = "command /usr/bin/sudo -n --";
    if (const auto words = plainWords(trimmed)) {
        for (const auto& word : *words)
            line += " " + quote(word);
        return line;
    }
    return line + " sh -c " + quote(trimmed);
}

std::optional<std::string> ControlElevation::refusal(std::string_view output, int64_t exitCode, std::string_view user)
{
    if (exitCode != 1)
        return std::nullopt;
    const std::string plain = ControlText::plain(output);
    bool refused = false;
    for (size_t start = 0; start <= plain.size() && !refused;) {
        size_t end = plain.find('\n', start);
        if (end == std::string::npos)
            end = plain.size();
        const std::string line = platform::Text::trimWhitespaceAndNewlines(std::string_view(plain).substr(start, end - start));
        refused = line == "sudo: a password is required" || line.rfind("Sorry, user ", 0) == 0
            || line.find("is not in the sudoers file") != std::string::npos;
        start = end + 1;
    }
    if (!refused)
        return std::nullopt;
    const std::string name = user.empty() ? std::string("the account") : std::string(user);
    return "sudo wants a password for this, and Ostrel never gives the saved password to the host, where an AI tool's "
           "commands can change what runs (shell start-up files, ~/.ssh/rc, the PATH); to let AI tools run a command as "
           "root, the person can add a sudoers rule that lets " + name + " run exactly that command without a password "
           "(for example \"" + name + " ALL=(root) NOPASSWD: /usr/bin/systemctl restart nginx\"), and the tool sends it "
           "as plain words, without pipes, quotes or redirections.";
}

namespace {

constexpr size_t ShortestEncoded = 6;

std::string hex(std::string_view bytes, const char* digits)
{
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// RFC 3986: unreserved characters stay, everything else is %XX; optionally a space as "+".
std::string percentEncoded(std::string_view bytes, const char* digits, bool plusForSpace)
{
    std::string out;
    for (const unsigned char c : bytes) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else if (plusForSpace && c == ' ')
            out += '+';
        else
            out += {'%', digits[c >> 4], digits[c & 15]};
    }
    return out;
}

} // namespace

std::vector<std::string> ControlElevation::secretForms(std::string_view secret)
{
    std::vector<std::string> forms;
    if (secret.empty())
        return forms;
    forms.emplace_back(secret);
    const auto add = [&](std::string form) {
        if (form.size() >= ShortestEncoded && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    add(hex(secret, "0123456789abcdef"));
    add(hex(secret, "0123456789ABCDEF"));
    for (const bool plus : {false, true}) {
        add(percentEncoded(secret, "0123456789ABCDEF", plus));
        add(percentEncoded(secret, "0123456789abcdef", plus));
    }
    // The secret may start at any of three byte offsets of a base64 group. For each, the
    // characters whose six bits all come from the secret are the same whatever surrounds it.
    const size_t bits = secret.size() * 8;
    for (size_t lead = 0; lead < 3; ++lead) {
        std::vector<uint8_t> padded(lead, 0);
        padded.insert(padded.end(), secret.begin(), secret.end());
        const std::string encoded = platform::Crypto::base64(padded);
        const size_t first = (lead * 8 + 5) / 6;
        const size_t last = (lead * 8 + bits) / 6;     // one past
        if (last <= first)
            continue;
        std::string core = encoded.substr(first, last - first);
        add(core);
        std::replace(core.begin(), core.end(), '+', '-');
        std::replace(core.begin(), core.end(), '/', '_');
        add(std::move(core));
    }
    return forms;
}

std::string ControlElevation::hide(std::string_view text, const std::vector<std::string>& secrets)
{
    std::vector<std::string> all;
    for (const auto& secret : secrets)
        for (auto& form : secretForms(secret))
            all.push_back(std::move(form));
    static constexpr std::string_view Mask = "\u2022\u2022\u2022\u2022";
    std::string out = ai::Redactor::maskPieces(data::ServiceCatalog::redact(text, all), all, Mask);
    for (const auto& secret : secrets) {
        if (secret.empty() || platform::Text::toUtf16(secret).size() >= 6)
            continue;
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + Mask.size()))
            out.replace(at, secret.size(), Mask);
    }
    return out;
}

} // namespace ostrel::core
