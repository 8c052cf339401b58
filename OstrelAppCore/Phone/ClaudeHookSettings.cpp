#include "OstrelAppCore/Phone/ClaudeHookSettings.h"

#include "OstrelAppCore/Control/ClaudeAlways.h"
#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelAppCore/Phone/ClaudeHook.h"
#include "OstrelPlatform/Files.h"

#include <filesystem>

namespace ostrel::core::ClaudeHookSettings {

namespace fs = std::filesystem;
using data::JSONObject;
using data::JSONValue;

const std::vector<std::string> events = {"PermissionRequest", "Stop", "UserPromptSubmit"};

namespace {

bool isOurs(const JSONValue& hook)
{
    const JSONObject* object = hook.objectValue();
    const JSONValue* command = object ? object->find("command") : nullptr;
    const auto text = command ? command->stringValue() : std::nullopt;
    return text && text->find(ClaudeHook::switchName) != std::string::npos;
}

void eraseAll(JSONObject& object, std::string_view key)
{
    erase_if(object.members, [&](const JSONObject::Member& member) { return member.key == key; });
}

JSONValue entry(const std::string& event, const std::string& exe)
{
    JSONObject hook;
    hook.set("type", JSONValue("command"));
    hook.set("command", JSONValue(command(exe)));
    hook.set("timeout", JSONValue(static_cast<int64_t>(event == "PermissionRequest" ? ClaudeHook::hookTimeoutSeconds
                                                                                     : quickTimeoutSeconds)));
    JSONObject out;
    if (event == "PermissionRequest")
        out.set("matcher", JSONValue("*"));
    out.set("hooks", JSONValue(JSONValue::Array{JSONValue(std::move(hook))}));
    return JSONValue(std::move(out));
}

// Takes our hooks out of `settings`; the edited "hooks" object, or none (and `settings` as it
// was) when nothing of ours was there.
std::optional<JSONObject> removeOurs(JSONObject& settings, bool keepEmpty)
{
    const JSONValue* member = settings.find("hooks");
    if (!member || !member->objectValue())
        return std::nullopt;
    JSONObject hooks = *member->objectValue();
    bool dropped = false;
    for (const auto& event : events) {
        const JSONValue* list = hooks.find(event);
        if (!list || !list->arrayValue())
            continue;
        JSONValue::Array kept;
        for (const JSONValue& element : *list->arrayValue()) {
            const JSONObject* group = element.objectValue();
            const JSONValue* inner = group ? group->find("hooks") : nullptr;
            if (!inner || !inner->arrayValue()) {
                kept.push_back(element);
                continue;
            }
            JSONValue::Array remaining;
            for (const JSONValue& hook : *inner->arrayValue())
                if (!isOurs(hook))
                    remaining.push_back(hook);
            if (remaining.size() == inner->arrayValue()->size()) {
                kept.push_back(element);
                continue;
            }
            dropped = true;
            if (!remaining.empty()) {
                JSONObject edited = *group;
                edited.set("hooks", JSONValue(std::move(remaining)));
                kept.emplace_back(std::move(edited));
            }
        }
        if (!kept.empty())
            hooks.set(event, JSONValue(std::move(kept)));
        else
            eraseAll(hooks, event);
    }
    if (!dropped)
        return std::nullopt;
    if (!hooks.members.empty() || keepEmpty)
        settings.set("hooks", JSONValue(hooks));
    else
        eraseAll(settings, "hooks");
    return hooks;
}

void save(const JSONObject& settings, const std::string& home)
{
    const std::string path = settingsPath(home);
    const std::string text = ClaudeAlways::pretty(JSONValue(settings)) + "\n";
    McpConnect::write(path, asBytes(text), McpConnect::readConfig(path));
}

} // namespace

std::string settingsPath(const std::string& home)
{
    return (fs::path(home) / ".claude" / "settings.json").string();
}

std::string command(const std::string& exe)
{
    std::string quoted = "\"";
    for (const char c : exe) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\" " + std::string(ClaudeHook::switchName);
}

std::optional<std::string> installedCommand(const std::string& home)
{
    JSONObject settings;
    try {
        settings = ClaudeAlways::readSettings(home);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const JSONValue* hooks = settings.find("hooks");
    const JSONValue* list = hooks && hooks->objectValue() ? hooks->objectValue()->find("PermissionRequest") : nullptr;
    if (!list || !list->arrayValue())
        return std::nullopt;
    for (const JSONValue& element : *list->arrayValue()) {
        const JSONObject* group = element.objectValue();
        const JSONValue* inner = group ? group->find("hooks") : nullptr;
        if (!inner || !inner->arrayValue())
            continue;
        for (const JSONValue& hook : *inner->arrayValue())
            if (isOurs(hook))
                return hook.objectValue()->find("command")->stringValue();
    }
    return std::nullopt;
}

bool isInstalled(const std::string& home)
{
    return installedCommand(home).has_value();
}

bool isCurrent(const std::string& exe, const std::string& home)
{
    return installedCommand(home) == command(exe);
}

void install(const std::string& exe, const std::string& home)
{
    JSONObject settings = ClaudeAlways::readSettings(home);
    std::optional<JSONObject> hooks = removeOurs(settings, true);
    if (!hooks) {
        const JSONValue* member = settings.find("hooks");
        hooks = member && member->objectValue() ? *member->objectValue() : JSONObject();
    }
    for (const auto& event : events) {
        const JSONValue* member = hooks->find(event);
        JSONValue::Array list = member && member->arrayValue() ? *member->arrayValue() : JSONValue::Array();
        list.push_back(entry(event, exe));
        hooks->set(event, JSONValue(std::move(list)));
    }
    settings.set("hooks", JSONValue(std::move(*hooks)));
    save(settings, home);
}

void remove(const std::string& home)
{
    if (!McpConnect::readConfig(settingsPath(home)))
        return;
    JSONObject settings = ClaudeAlways::readSettings(home);
    if (removeOurs(settings, false))
        save(settings, home);
}

std::optional<std::string> currentExecutable()
{
    std::error_code error;
    const auto target = fs::read_symlink("/proc/self/exe", error);
    if (error || target.empty())
        return std::nullopt;
    return target.string();
}

} // namespace ostrel::core::ClaudeHookSettings
