#include "OstrelAI/Providers/ProviderConfig.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Providers/ProviderCatalog.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>

namespace ostrel::ai {

namespace {

constexpr std::string_view KnownKeys[] = {"id",      "kind",    "fields",  "model",  "label",  "baseUrl",
                                          "priceIn", "priceOut", "enabled", "created", "tested", "phoneAllowed"};

constexpr std::string_view ConfigKeys[] = {"providers", "inline", "monthlyCapUsd"};

std::string stringOr(JSONView value)
{
    const std::string* text = value.stringPointer();
    return text ? *text : std::string();
}

// Missing reads as true; present, only the boolean true.
bool flagDefaultingTrue(JSONView value)
{
    return !value || value.isTrue();
}

// First occurrences in their order; empty ids are kept.
std::vector<std::string> unique(const std::vector<std::string>& ids)
{
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    return out;
}

bool isOneOf(std::string_view name, std::span<const std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

void appendExtra(JSONObject& object, const JSONObject& extra)
{
    for (const auto& member : extra.members())
        if (!object.contains(member.key))
            object.set(member.key, member.value);
}

} // namespace

JSON TestResult::json() const
{
    JSONObject object{{"at", at}, {"ok", ok}, {"tools", tools}, {"detail", detail}};
    if (kind)
        object.set("kind", JSON(*kind));
    return std::move(object).json();
}

TestResult TestResult::fromJson(JSONView json)
{
    return TestResult{.at = json["at"].longValue(),
                      .ok = json["ok"].isTrue(),
                      .tools = json["tools"].isTrue(),
                      .detail = stringOr(json["detail"]),
                      .kind = json["kind"].str()};
}

bool ProviderEntry::isKnownKey(std::string_view name)
{
    return isOneOf(name, KnownKeys);
}

std::string ProviderEntry::field(std::string_view name) const
{
    const auto found = fields.find(std::string(name));
    return found == fields.end() ? std::string() : found->second;
}

std::shared_ptr<ProviderEntry> ProviderEntry::clone() const
{
    return std::make_shared<ProviderEntry>(*this);
}

bool ProviderEntry::isKnown() const
{
    return ProviderCatalog::find(kind) != nullptr;
}

JSON ProviderEntry::json() const
{
    JSONObject names;      // std::map keeps byte order, which for UTF-8 is code point order
    for (const auto& [name, value] : fields)
        names.set(name, JSON(value));
    JSONObject object{{"id", id}, {"kind", kind}, {"fields", std::move(names)},
                      {"model", model}, {"label", label}, {"baseUrl", baseUrl}};
    if (priceIn)
        object.set("priceIn", JSON(*priceIn));
    if (priceOut)
        object.set("priceOut", JSON(*priceOut));
    object.set("enabled", JSON(enabled));
    object.set("created", JSON(created));
    if (tested)
        object.set("tested", tested->json());
    object.set("phoneAllowed", JSON(phoneAllowed));
    appendExtra(object, extra);
    return std::move(object).json();
}

std::shared_ptr<ProviderEntry> ProviderEntry::fromJson(JSONView json)
{
    auto entry = std::make_shared<ProviderEntry>();
    const JSONObject* object = json.objectValue();
    if (!object)
        return entry;
    entry->id = stringOr(json["id"]);
    entry->kind = stringOr(json["kind"]);
    if (const JSONObject* names = json["fields"].objectValue())
        for (const auto& member : names->members())
            entry->fields[member.key] = stringOr(member.value);
    entry->model = stringOr(json["model"]);
    entry->label = stringOr(json["label"]);
    entry->baseUrl = stringOr(json["baseUrl"]);
    entry->priceIn = json["priceIn"].number();
    entry->priceOut = json["priceOut"].number();
    entry->enabled = flagDefaultingTrue(json["enabled"]);
    entry->created = json["created"].longValue();
    if (json["tested"].isObject())
        entry->tested = TestResult::fromJson(json["tested"]);
    entry->phoneAllowed = flagDefaultingTrue(json["phoneAllowed"]);
    for (const auto& member : object->members())
        if (!isKnownKey(member.key))
            entry->extra.set(member.key, member.value);
    return entry;
}

std::string_view toString(AiSlot slot)
{
    return slot == AiSlot::Chat ? "chat" : "inline";
}

std::optional<AiSlot> parseAiSlot(std::string_view text)
{
    if (text == "chat")
        return AiSlot::Chat;
    if (text == "inline")
        return AiSlot::Inline;
    return std::nullopt;
}

ProviderConfig::ProviderConfig(std::vector<ProviderEntryPtr> providers, std::vector<std::string> inlineOrder,
                               std::optional<double> monthlyCapUsd)
    : providers(std::move(providers)), inlineOrder(std::move(inlineOrder)), monthlyCapUsd(monthlyCapUsd)
{
}

std::vector<ProviderEntryPtr> ProviderConfig::candidates(AiSlot slot) const
{
    std::vector<ProviderEntryPtr> start;
    if (slot == AiSlot::Chat) {
        start = providers;
    } else {
        for (const auto& id : unique(inlineOrder))
            if (!id.empty())
                if (auto entry = find(id))
                    start.push_back(std::move(entry));
    }
    std::vector<ProviderEntryPtr> out;
    for (auto& entry : start)
        if (entry->enabled && entry->tested && entry->tested->ok && entry->isKnown())
            out.push_back(std::move(entry));
    return out;
}

ProviderEntryPtr ProviderConfig::find(std::optional<std::string_view> id) const
{
    if (!id || id->empty())
        return nullptr;
    for (const auto& entry : providers)
        if (entry->id == *id)
            return entry;
    return nullptr;
}

std::vector<ProviderEntryPtr> ProviderConfig::known() const
{
    std::vector<ProviderEntryPtr> out;
    for (const auto& entry : providers)
        if (entry->isKnown())
            out.push_back(entry);
    return out;
}

bool ProviderConfig::remove(std::string_view id)
{
    std::erase(inlineOrder, std::string(id));
    return std::erase_if(providers, [&](const ProviderEntryPtr& entry) { return entry->id == id; }) > 0;
}

void ProviderConfig::setEnabled(std::string_view id, bool on)
{
    auto entry = find(id);
    if (!entry)
        throw AiError("That model is no longer in the list", AiErrorKind::Config);
    entry->enabled = on;
}

void ProviderConfig::reorder(const std::vector<std::string>& ids)
{
    std::unordered_map<std::string, size_t> position;
    const auto listed = unique(ids);
    for (size_t at = 0; at < listed.size(); ++at)
        position.emplace(listed[at], at);
    const auto rank = [&](const ProviderEntryPtr& entry) {
        const auto found = position.find(entry->id);
        return found == position.end() ? std::numeric_limits<size_t>::max() : found->second;
    };
    std::stable_sort(providers.begin(), providers.end(),
                     [&](const ProviderEntryPtr& a, const ProviderEntryPtr& b) { return rank(a) < rank(b); });
}

void ProviderConfig::setInlineOrder(const std::vector<std::string>& ids)
{
    inlineOrder.clear();
    for (const auto& id : unique(ids))
        if (!id.empty() && find(id))
            inlineOrder.push_back(id);
}

std::string ProviderConfig::toJson() const
{
    JSON::Array entries;
    entries.reserve(providers.size());
    for (const auto& entry : providers)
        entries.push_back(entry->json());
    JSON::Array ids(inlineOrder.begin(), inlineOrder.end());
    JSONObject object{{"providers", std::move(entries)}, {"inline", std::move(ids)}};
    if (monthlyCapUsd)
        object.set("monthlyCapUsd", JSON(*monthlyCapUsd));
    appendExtra(object, extra);
    return JSON(std::move(object)).text();
}

std::shared_ptr<ProviderConfig> ProviderConfig::fromJson(std::optional<std::string_view> text)
{
    auto config = std::make_shared<ProviderConfig>();
    if (!text || text->empty())
        return config;
    const auto parsed = JSON::parse(*text);
    const JSONObject* object = parsed ? parsed->objectValue() : nullptr;
    if (!object)
        return config;
    for (const auto& item : (*parsed)["providers"].items())
        if (item.isObject())
            config->providers.push_back(ProviderEntry::fromJson(item));
    for (const auto& item : (*parsed)["inline"].items())
        if (const std::string* id = item.stringPointer())
            config->inlineOrder.push_back(*id);
    config->monthlyCapUsd = (*parsed)["monthlyCapUsd"].number();
    for (const auto& member : object->members())
        if (!isOneOf(member.key, ConfigKeys))
            config->extra.set(member.key, member.value);
    return config;
}

InMemoryProviderStore::InMemoryProviderStore(const ProviderConfig* config)
    : m_json(config ? config->toJson() : ProviderConfig().toJson())
{
}

ProviderConfigPtr InMemoryProviderStore::load()
{
    std::string text;
    {
        std::lock_guard lock(m_lock);
        text = m_json;
    }
    return ProviderConfig::fromJson(text);
}

void InMemoryProviderStore::save(const ProviderConfig& config)
{
    std::string text = config.toJson();
    std::lock_guard lock(m_lock);
    m_json = std::move(text);
}

std::string InMemoryProviderStore::json() const
{
    std::lock_guard lock(m_lock);
    return m_json;
}

} // namespace ostrel::ai
