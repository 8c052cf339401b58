#include "OstrelAppCore/Settings/AppSettings.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <system_error>

namespace ostrel::core {

using data::JSONObject;
using data::JSONValue;

namespace {

std::string validTheme(std::string theme)
{
    for (const char* name : AppSettings::themes) {
        if (theme == name)
            return theme;
    }
    return "dark";
}

bool readFlag(const JSONObject& object, std::string_view key, bool fallback)
{
    const JSONValue* value = object.find(key);
    const auto flag = value ? value->boolValue() : std::nullopt;
    return flag.value_or(fallback);
}

} // namespace

AppSettings::AppSettings(std::optional<std::filesystem::path> file)
    : m_path(file ? *file : platform::Paths::configHome() / "Ostrel" / "settings.json"),
      m_earlierPath(file ? std::nullopt : std::optional(platform::Paths::dataFolder() / "settings.json"))
{
}

AppSettings::AppSettings(InMemory) {}

void AppSettings::loadLocked()
{
    if (m_loaded)
        return;
    m_loaded = true;
    if (m_path.empty())
        return;
    std::error_code error;
    if (m_earlierPath && !std::filesystem::exists(m_path, error) && std::filesystem::exists(*m_earlierPath, error)) {
        try {
            platform::Files::ensureFolder(m_path.parent_path(), 0700);
            std::filesystem::rename(*m_earlierPath, m_path);
        } catch (const std::exception&) {
            // Left where it is; the first save writes the new place.
        }
    }
    std::optional<Bytes> bytes;
    try {
        bytes = platform::Files::read(m_path);
    } catch (const std::exception&) {
        return;
    }
    if (!bytes)
        return;
    JSONValue root;
    try {
        root = JSONValue::parse(ByteView(*bytes));
    } catch (const JSONValue::ParseError&) {
        return;
    }
    const JSONObject* object = root.objectValue();
    if (!object)
        return;

    Values& v = m_values;
    v.autocompleteDetail = readFlag(*object, "AutocompleteDetail", true);
    v.theme = validTheme(object->optStr("Theme").value_or("dark"));
    v.terminal = TerminalLook::fromJson(object->find("Terminal"));
    v.clients.clear();
    if (const JSONValue* clients = object->find("Clients"); clients && clients->objectValue()) {
        for (const auto& member : clients->objectValue()->members) {
            TerminalLook look = TerminalLook::fromJson(member.value);
            if (!look.isEmpty())
                v.clients[platform::Text::asciiLowercased(member.key)] = std::move(look);
        }
    }
    v.aiOfferDone = readFlag(*object, "AiOfferDone", false);
    v.claudeAlwaysAsked = readFlag(*object, "ClaudeAlwaysAsked", false);
    v.claudeAlwaysAdded.clear();
    if (const JSONValue* added = object->find("ClaudeAlwaysAdded"); added && added->arrayValue()) {
        for (const auto& element : *added->arrayValue()) {
            if (auto text = element.stringValue())
                v.claudeAlwaysAdded.push_back(std::move(*text));
        }
    }
    v.closeKeepsRunning = readFlag(*object, "CloseKeepsRunning", true);
    v.trayHintDone = readFlag(*object, "TrayHintDone", false);
    v.crashReports = readFlag(*object, "CrashReports", true);
    v.crashReportId = object->optStr("CrashReportId").value_or("");
}

bool AppSettings::saveLocked() const
{
    if (m_path.empty())
        return true;
    const Values& v = m_values;
    JSONObject object;
    object.set("AutocompleteDetail", JSONValue(v.autocompleteDetail));
    object.set("Theme", JSONValue(v.theme));
    object.set("Terminal", v.terminal.json());
    JSONObject clients;                      // std::map keeps the keys in byte order
    for (const auto& [key, look] : v.clients)
        clients.set(key, look.json());
    object.set("Clients", JSONValue(std::move(clients)));
    object.set("AiOfferDone", JSONValue(v.aiOfferDone));
    object.set("ClaudeAlwaysAsked", JSONValue(v.claudeAlwaysAsked));
    object.put("ClaudeAlwaysAdded", v.claudeAlwaysAdded);
    object.set("CloseKeepsRunning", JSONValue(v.closeKeepsRunning));
    object.set("TrayHintDone", JSONValue(v.trayHintDone));
    object.set("CrashReports", JSONValue(v.crashReports));
    if (!v.crashReportId.empty())
        object.set("CrashReportId", JSONValue(v.crashReportId));
    const std::string text = JSONValue(std::move(object)).text();

    try {
        // A folder we create is private; one that exists is the caller's and is left alone.
        const auto folder = m_path.parent_path();
        std::error_code ignored;
        if (!folder.empty() && !std::filesystem::exists(folder, ignored))
            platform::Files::ensureFolder(folder, 0700);
        platform::Files::writeAtomic(m_path, text, 0600);
    } catch (const std::exception&) {
        // Kept in memory; the next change tries again.
        return false;
    }
    return true;
}

template <class T> T AppSettings::get(T Values::*field)
{
    std::lock_guard lock(m_mutex);
    loadLocked();
    return m_values.*field;
}

template <class T> void AppSettings::set(T Values::*field, T value)
{
    update([&](Values& v) {
        if (v.*field == value)
            return false;
        v.*field = std::move(value);
        return true;
    });
}

void AppSettings::update(const std::function<bool(Values&)>& change)
{
    std::vector<std::function<void()>> snapshot;
    bool saved = true;
    {
        std::lock_guard lock(m_mutex);
        loadLocked();
        if (!change(m_values))
            return;
        saved = saveLocked();
        for (const auto& [id, callback] : m_observers)
            snapshot.push_back(callback);
    }
    if (!saved && onSaveFailed)
        onSaveFailed(saveFailedText);
    for (const auto& callback : snapshot)
        callback();
}

std::string AppSettings::theme() { return get(&Values::theme); }
void AppSettings::setTheme(std::string theme) { set(&Values::theme, validTheme(std::move(theme))); }
TerminalLook AppSettings::terminalDefaults() { return get(&Values::terminal); }
void AppSettings::setTerminalDefaults(TerminalLook look) { set(&Values::terminal, std::move(look)); }
bool AppSettings::autocompleteDetail() { return get(&Values::autocompleteDetail); }
void AppSettings::setAutocompleteDetail(bool value) { set(&Values::autocompleteDetail, value); }
bool AppSettings::aiOfferDone() { return get(&Values::aiOfferDone); }
void AppSettings::setAiOfferDone(bool value) { set(&Values::aiOfferDone, value); }
bool AppSettings::claudeAlwaysAsked() { return get(&Values::claudeAlwaysAsked); }
void AppSettings::setClaudeAlwaysAsked(bool value) { set(&Values::claudeAlwaysAsked, value); }
std::vector<std::string> AppSettings::claudeAlwaysAdded() { return get(&Values::claudeAlwaysAdded); }
void AppSettings::setClaudeAlwaysAdded(std::vector<std::string> value) { set(&Values::claudeAlwaysAdded, std::move(value)); }
bool AppSettings::closeKeepsRunning() { return get(&Values::closeKeepsRunning); }
void AppSettings::setCloseKeepsRunning(bool value) { set(&Values::closeKeepsRunning, value); }
bool AppSettings::trayHintDone() { return get(&Values::trayHintDone); }
void AppSettings::setTrayHintDone(bool value) { set(&Values::trayHintDone, value); }
bool AppSettings::crashReports() { return get(&Values::crashReports); }
void AppSettings::setCrashReports(bool value) { set(&Values::crashReports, value); }

std::optional<TerminalLook> AppSettings::clientLook(const data::Guid& client)
{
    if (client.isEmpty())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    loadLocked();
    const auto found = m_values.clients.find(client.description());
    if (found == m_values.clients.end())
        return std::nullopt;
    return found->second;
}

void AppSettings::setClientLook(const data::Guid& client, std::optional<TerminalLook> look)
{
    if (client.isEmpty())
        return;
    const std::string key = client.description();
    update([&](Values& v) {
        const auto found = v.clients.find(key);
        if (!look || look->isEmpty()) {
            if (found == v.clients.end())
                return false;
            v.clients.erase(found);
            return true;
        }
        if (found != v.clients.end() && found->second == *look)
            return false;
        v.clients[key] = std::move(*look);
        return true;
    });
}

terminal::TerminalAppearance AppSettings::appearance(const std::optional<data::Guid>& client,
                                                     std::string_view appTheme)
{
    const TerminalLook defaults = terminalDefaults();
    const std::optional<TerminalLook> specific = client ? clientLook(*client) : std::nullopt;
    return LookResolver::resolve(defaults, specific, appTheme);
}

std::string AppSettings::crashReportId()
{
    std::lock_guard lock(m_mutex);
    loadLocked();
    if (m_values.crashReportId.empty()) {
        m_values.crashReportId = data::Guid::random().description();
        (void)saveLocked();   // made again at the next start if it could not be kept
    }
    return m_values.crashReportId;
}

AppSettings::ObserverId AppSettings::observe(std::function<void()> callback)
{
    const ObserverId id = data::Guid::random();
    std::lock_guard lock(m_mutex);
    m_observers[id] = std::move(callback);
    return id;
}

void AppSettings::removeObserver(const ObserverId& id)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(id);
}

} // namespace ostrel::core
