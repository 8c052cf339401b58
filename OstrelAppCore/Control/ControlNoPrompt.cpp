#include "OstrelAppCore/Control/ControlNoPrompt.h"

#include "OstrelPlatform/Text.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>

#include <algorithm>

namespace ostrel::core {

namespace ControlNoPrompt {

namespace {

std::vector<std::string> pieces(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "HH:mm" in the zone, with the en_US_POSIX locale.
std::string clockText(const data::Timestamp& when, const std::string& zoneId)
{
    UErrorCode status = U_ZERO_ERROR;
    std::u16string zone = platform::Text::toUtf16(zoneId);
    if (zone.empty()) {
        UChar host[128];
        const int32_t length = ucal_getHostTimeZone(host, 128, &status);
        if (U_FAILURE(status))
            return {};
        zone.assign(host, static_cast<size_t>(length));
    }
    const std::u16string pattern = u"HH:mm";
    UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", zone.data(),
                                    static_cast<int32_t>(zone.size()), pattern.data(),
                                    static_cast<int32_t>(pattern.size()), &status);
    if (U_FAILURE(status))
        return {};
    const double millis = static_cast<double>(when.utcTicks() - data::Timestamp::unixEpochTicks) / 10'000.0;
    UChar buffer[32];
    const int32_t length = udat_format(format, millis, buffer, 32, nullptr, &status);
    udat_close(format);
    if (U_FAILURE(status))
        return {};
    return platform::Text::toUtf8(std::u16string_view(buffer, static_cast<size_t>(length)));
}

} // namespace

std::optional<data::Timestamp> until(const Workspace& workspace)
{
    if (workspace.setting(setting) != "until")
        return std::nullopt;
    const auto text = workspace.setting(untilSetting);
    return text ? data::Timestamp::parse(*text) : std::nullopt;
}

bool active(const Workspace& workspace, const data::Timestamp& now)
{
    const auto mode = workspace.setting(setting);
    if (mode == "session")
        return true;
    if (mode == "until") {
        const auto end = until(workspace);
        return end && now < *end;
    }
    return false;
}

bool skipsDeletes(const Workspace& workspace)
{
    return workspace.setting(deletesSetting) == "on";
}

std::vector<data::Guid> clients(const Workspace& workspace)
{
    std::vector<data::Guid> ids;
    for (const auto& piece : pieces(workspace.setting(clientsSetting).value_or(""))) {
        if (const auto id = data::Guid::parse(platform::Text::trimWhitespace(piece)))
            ids.push_back(*id);
    }
    return ids;
}

bool limited(const Workspace& workspace)
{
    return !workspace.setting(clientsSetting).value_or("").empty();
}

void enable(Workspace& workspace, std::optional<int> hours, const data::Timestamp& now)
{
    workspace.setSetting(setting, std::string(hours ? "until" : "session"));
    workspace.setSetting(untilSetting, hours ? std::optional(now.addingHours(*hours).jsonText()) : std::nullopt);
}

void disable(Workspace& workspace)
{
    workspace.setSetting(setting, std::nullopt);
    workspace.setSetting(untilSetting, std::nullopt);
}

void setSkipsDeletes(Workspace& workspace, bool on)
{
    workspace.setSetting(deletesSetting, on ? std::optional<std::string>("on") : std::nullopt);
}

void setClients(Workspace& workspace, const std::vector<data::Guid>& ids)
{
    if (ids.empty()) {
        workspace.setSetting(clientsSetting, std::nullopt);
        return;
    }
    std::string joined;
    for (const auto& id : ids)
        joined += (joined.empty() ? "" : ",") + id.description();
    workspace.setSetting(clientsSetting, joined);
}

bool skips(const Workspace& workspace, const std::optional<Target>& target, bool destructive, const data::Timestamp& now)
{
    if (!active(workspace, now))
        return false;
    if (destructive && !skipsDeletes(workspace))
        return false;
    // A list that was set but holds no valid id chooses no client: a damaged setting must not
    // widen the mode to every client.
    const auto chosen = clients(workspace);
    if (!limited(workspace))
        return true;
    if (!target || chosen.empty())
        return false;
    // By id when the question knows its client, so another client saved under a chosen one's
    // name is not waved through.
    if (target->clientId)
        return std::find(chosen.begin(), chosen.end(), *target->clientId) != chosen.end()
            && workspace.client(*target->clientId).has_value();
    for (const auto& client : workspace.clients()) {
        if (std::find(chosen.begin(), chosen.end(), client.id) != chosen.end()
            && platform::Text::compareCaseInsensitive(client.name, target->name) == 0)
            return true;
    }
    return false;
}

void endSessionOnly(Workspace& workspace)
{
    if (workspace.setting(setting) != "session")
        return;
    try {
        workspace.setSetting(setting, std::nullopt);
        workspace.setSetting(untilSetting, std::nullopt);
    } catch (const std::exception&) {
        // The vault could not be saved: the mode stays as it was, which the strip still shows.
    }
}

std::optional<std::string> notice(const Workspace& workspace, const data::Timestamp& now, const std::string& zoneId)
{
    if (!active(workspace, now))
        return std::nullopt;
    const auto end = until(workspace);
    if (!end)
        return "AI tools: no prompts until you sign out";
    return "AI tools: no prompts until " + clockText(*end, zoneId);
}

} // namespace ControlNoPrompt

} // namespace ostrel::core
