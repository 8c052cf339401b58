#include "OstrelAppCore/Audit/AuditText.h"

#include "OstrelAppCore/Audit/AuditClock.h"

#include <algorithm>
#include <map>

namespace ostrel::core {

namespace AuditText {

const std::vector<KindChoice>& kinds()
{
    static const std::vector<KindChoice> choices = {
        {"Everything", std::nullopt}, {"Connections", "session"}, {"Files", "files"}, {"Credentials", "credential"},
        {"Sharing", "acl"},           {"Admin", "admin"},         {"AI", "ai"}};
    return choices;
}

const std::vector<std::pair<std::string, std::string>>& names()
{
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"session.connect", "Connected"},
        {"session.close", "Disconnected"},
        {"session.fail", "Connection failed"},
        {"hostkey.trust", "Trusted host key"},
        {"credential.use", "Used credential"},
        {"credential.share", "Shared credential"},
        {"credential.revoke", "Revoked credential"},
        {"client.create", "Created client"},
        {"client.edit", "Edited client"},
        {"client.delete", "Deleted client"},
        {"acl.add", "Shared"},
        {"acl.change", "Changed sharing"},
        {"acl.remove", "Stopped sharing"},
        {"invite.create", "Invited"},
        {"member.role", "Changed role"},
        {"member.remove", "Removed member"},
        {"member.create", "Created user"},
        {"device.remove", "Removed a device"},
        {"member.suspend", "Suspended member"},
        {"member.reactivate", "Reactivated member"},
        {"group.create", "Created group"},
        {"group.delete", "Deleted group"},
        {"group.members", "Changed group members"},
        {"files.upload", "Uploaded"},
        {"files.download", "Downloaded"},
        {"files.transfer", "Transferred"},
        {"files.delete", "Deleted file"},
        {"files.edit", "Edited file"},
        {"tunnel.open", "Opened tunnel"},
        {"ai.settings", "Changed AI settings"},
        {"auth.signin", "Signed in"},
        {"role.create", "Created role"},
        {"role.edit", "Edited role"},
        {"role.delete", "Deleted role"},
        {"mcp.allow", "AI tool allowed"},
        {"mcp.deny", "AI tool refused"},
        {"mcp.session", "AI tool opened a session"},
        {"mcp.run", "AI tool ran a command"},
        {"mcp.input", "AI tool typed"},
        {"mcp.files", "AI tool used files"},
        {"mcp.tunnel", "AI tool opened a tunnel"},
        {"mcp.edit", "AI tool changed a saved item"},
        {"mcp.audit", "AI tool read the audit log"},
        {"mcp.elevate", "AI tool typed the sudo password"},
        {"assistant.tool", "Assistant used a tool"},
        {"guide.start", "Started a token guide"},
        {"guide.end", "Ended a token guide"},
        {"account.create", "Created git account"},
        {"account.edit", "Edited git account"},
        {"account.delete", "Deleted git account"},
    };
    return table;
}

std::vector<data::AuditEntry> filter(const std::vector<data::AuditEntry>& entries, const std::optional<std::string>& kind,
                                     int64_t limit)
{
    std::vector<data::AuditEntry> out;
    for (const auto& entry : entries)
        if (!kind || entry.kind == *kind)
            out.push_back(entry);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq > b.seq; });
    if (out.size() > static_cast<size_t>(std::max<int64_t>(limit, 0)))
        out.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
    return out;
}

std::string describe(std::string_view event)
{
    static const std::map<std::string, std::string, std::less<>> titles(names().begin(), names().end());
    const auto found = titles.find(event);
    return found != titles.end() ? found->second : std::string(event);
}

std::string detail(const std::optional<data::JSONValue>& value)
{
    const data::JSONObject* object = value ? value->objectValue() : nullptr;
    if (!object)
        return {};
    std::string out;
    for (const auto& member : object->members) {
        const auto text = member.value.stringValue();
        out += (out.empty() ? "" : ", ") + member.key + ": " + (text ? *text : member.value.text());
    }
    return out;
}

std::string summary(const data::AuditEntry& entry)
{
    std::string out;
    for (const std::string& piece : {entry.target.value_or(""), detail(entry.detail), entry.device.value_or("")})
        if (!piece.empty())
            out += (out.empty() ? "" : "   ") + piece;
    return out;
}

std::string time(const data::Timestamp& at, const platform::TimeZone& timeZone)
{
    // The fixed digits and Gregorian calendar of the POSIX locale are the clock's own text.
    return AuditClock::local(at, timeZone).text(true);
}

} // namespace AuditText

} // namespace ostrel::core
