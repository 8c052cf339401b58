#include "OstrelAppCore/Audit/AuditSavedFilters.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Collator.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

namespace AuditSavedFilters {

namespace {

// No text, text that does not parse, or anything but an object: no members, and nothing said.
data::JSONObject stored(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return {};
    try {
        const data::JSONValue value = data::JSONValue::parse(*text);
        if (const data::JSONObject* object = value.objectValue())
            return *object;
    } catch (const data::JSONValue::ParseError&) {
    }
    return {};
}

} // namespace

std::map<std::string, AuditQuery> load(const Workspace& workspace)
{
    return load(workspace.setting(key));
}

std::map<std::string, AuditQuery> load(const std::optional<std::string>& text)
{
    std::map<std::string, AuditQuery> out;
    for (const auto& member : stored(text).members)
        if (auto query = AuditQuery::fromJson(member.value))
            out.insert_or_assign(member.key, std::move(*query));
    return out;
}

std::vector<std::string> names(const Workspace& workspace)
{
    return names(workspace.setting(key));
}

std::vector<std::string> names(const std::optional<std::string>& text)
{
    std::vector<std::string> out;
    for (const auto& [name, query] : load(text))
        out.push_back(name);
    const platform::Collator collator = platform::Collator::caseInsensitive();
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return collator.less(a, b); });
    return out;
}

std::string saving(const std::optional<std::string>& text, std::string_view name, const AuditQuery& query)
{
    data::JSONObject object = stored(text);
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(name);
    const auto found = std::find_if(object.members.begin(), object.members.end(),
                                    [&](const auto& member) { return member.key == trimmed; });
    if (found != object.members.end())
        found->value = query.json();
    else
        object.members.emplace_back(trimmed, query.json());
    return data::JSONValue(std::move(object)).text();
}

std::optional<std::string> deleting(const std::optional<std::string>& text, std::string_view name)
{
    data::JSONObject object = stored(text);
    erase_if(object.members, [&](const auto& member) { return member.key == name; });
    if (object.members.empty())
        return std::nullopt;
    return data::JSONValue(std::move(object)).text();
}

void save(Workspace& workspace, std::string_view name, const AuditQuery& query)
{
    workspace.setSetting(key, saving(workspace.setting(key), name, query));
}

void remove(Workspace& workspace, std::string_view name)
{
    const std::optional<std::string> text = workspace.setting(key);
    const data::JSONObject object = stored(text);
    const bool held = std::any_of(object.members.begin(), object.members.end(),
                                  [&](const auto& member) { return member.key == name; });
    if (held)
        workspace.setSetting(key, deleting(text, name));
}

std::string toJson(const AuditQuery& query)
{
    return query.json().text();
}

std::optional<AuditQuery> fromJson(std::string_view text)
{
    try {
        return AuditQuery::fromJson(data::JSONValue::parse(text));
    } catch (const data::JSONValue::ParseError&) {
        return std::nullopt;
    }
}

} // namespace AuditSavedFilters

} // namespace ostrel::core
