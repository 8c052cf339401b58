#include "Ostrel/Settings/CardRules.h"

#include "OstrelAppCore/Control/ControlNoPrompt.h"
#include "OstrelPhoneControl/PhoneTime.h"
#include "OstrelPlatform/Collator.h"
#include "OstrelPlatform/Text.h"

#include <unicode/udat.h>


#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace ostrel::app {

namespace SettingSwitch {

bool isOn(const std::optional<std::string>& stored)
{
    return !stored || *stored != "off";
}

std::optional<std::string> valueFor(bool on)
{
    if (on)
        return std::nullopt;
    return std::string("off");
}

} // namespace SettingSwitch

namespace AiPrompts {

namespace {

std::string twoDigits(int64_t value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// "HH:mm" of the instant in the zone.
std::string clock(const data::Timestamp& when, const platform::TimeZone& zone)
{
    const int64_t unixTicks = when.utcTicks() - data::Timestamp::unixEpochTicks;
    const std::chrono::system_clock::time_point at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(unixTicks / 10))};
    int64_t seconds = unixTicks / data::Timestamp::ticksPerSecond + zone.offsetAt(at);
    seconds = ((seconds % 86400) + 86400) % 86400;
    return twoDigits(seconds / 3600) + ":" + twoDigits(seconds / 60 % 60);
}

} // namespace

std::string hourLabel(int hours)
{
    return "For " + std::to_string(hours) + " hour" + (hours == 1 ? "" : "s");
}

std::string notice(int64_t picked, const std::optional<data::Timestamp>& until, bool deletes,
                   const platform::TimeZone& zone)
{
    std::string text = "AI tools can use ";
    if (picked >= 1)
        text += std::to_string(picked) + " chosen client" + (picked == 1 ? "" : "s");
    else
        text += "every saved client and login";
    text += " without asking you first";
    text += until ? ", until " + clock(*until, zone) : std::string(", until you sign out or quit Ostrel");
    text += deletes ? ", and can delete without asking" : "; deletes still ask";
    text += ". Every use is still written to the audit log. A notice at the top of the window says so while this "
            "is on.";
    return text;
}

std::optional<int> hours(const std::optional<data::Timestamp>& until, const data::Timestamp& now)
{
    const auto& choices = core::ControlNoPrompt::hourChoices;
    if (!until || choices.empty())
        return std::nullopt;
    const double left = std::round(until->secondsSince(now) / 3600.0);
    for (const int choice : choices)
        if (choice == left)
            return choice;
    for (const int choice : choices)
        if (choice >= left)
            return choice;
    return choices.back();
}

std::vector<size_t> order(const std::vector<data::ClientRow>& clients)
{
    const platform::Collator collator = platform::Collator::caseInsensitive();
    std::vector<std::string> keys(clients.size());
    for (size_t i = 0; i < clients.size(); ++i)
        keys[i] = collator.sortKey(clients[i].name);
    std::vector<size_t> indices(clients.size());
    for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    std::stable_sort(indices.begin(), indices.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
    return indices;
}

std::vector<data::Guid> selection(const std::vector<data::ClientRow>& clients, std::set<data::Guid> chosen,
                                  const data::Guid& changed, bool ticked)
{
    if (ticked)
        chosen.insert(changed);
    else
        chosen.erase(changed);
    std::vector<data::Guid> ids;
    for (const auto& client : clients)
        if (chosen.count(client.id))
            ids.push_back(client.id);
    return ids;
}

} // namespace AiPrompts

namespace PhoneRules {

std::optional<std::string> date(const std::optional<std::string>& iso, const std::string& pattern,
                                const std::string& zoneId)
{
    if (!iso || iso->empty())
        return std::nullopt;
    const auto when = phonecontrol::PhoneTimes::parse(*iso);
    if (!when)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const std::u16string zone = platform::Text::toUtf16(zoneId);
    const std::u16string form = platform::Text::toUtf16(pattern);
    UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", zone.empty() ? nullptr : zone.data(),
                                    zone.empty() ? 0 : static_cast<int32_t>(zone.size()), form.data(),
                                    static_cast<int32_t>(form.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    const double millis = static_cast<double>(phonecontrol::PhoneTimes::ms(*when));
    UChar buffer[64];
    const int32_t length = udat_format(format, millis, buffer, 64, nullptr, &status);
    udat_close(format);
    if (U_FAILURE(status))
        return std::nullopt;
    return platform::Text::toUtf8(std::u16string_view(buffer, static_cast<size_t>(length)));
}

std::string pairLine(const std::string& info, const std::string& created, const std::optional<std::string>& lastSeen,
                     const std::string& zoneId)
{
    std::vector<std::string> parts;
    const auto paired = date(created, "d MMM yyyy", zoneId);
    const auto seen = date(lastSeen, "d MMM, HH:mm", zoneId);
    for (const std::string& part : {info, paired ? "paired " + *paired : std::string(),
                                    seen ? "last seen " + *seen : std::string("not seen yet")}) {
        const auto first = part.find_first_not_of(" \t");
        if (first != std::string::npos)
            parts.push_back(part);
    }
    std::string line;
    for (const auto& part : parts)
        line += (line.empty() ? "" : "  \u00b7  ") + part;
    return line;
}

std::optional<int64_t> number(const std::string& typed)
{
    const size_t start = typed.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::nullopt;
    std::string_view text(typed.data() + start, typed.find_last_not_of(" \t") - start + 1);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Digits only from here, so from_chars sees no sign of its own.
    const std::string digits = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || at != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace PhoneRules

} // namespace ostrel::app
