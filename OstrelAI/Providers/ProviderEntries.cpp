#include "OstrelAI/Providers/ProviderEntries.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Providers/ProviderCatalog.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace ostrel::ai {

namespace {

using platform::Text::graphemeCount;
using platform::Text::prefixGraphemes;
using platform::Text::trimWhitespaceAndNewlines;

[[noreturn]] void refuse(const char* message)
{
    throw AiError(message, AiErrorKind::Config);
}

std::string trimEndSlashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::string cleaned(std::string_view text, size_t limit)
{
    return prefixGraphemes(trimWhitespaceAndNewlines(text), limit);
}

std::string formValue(const ProviderForm& form, const std::string& name)
{
    const auto found = form.fields.find(name);
    return found == form.fields.end() ? std::string() : found->second;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && platform::Text::asciiLowercased(text.substr(0, prefix.size())) == prefix;
}

std::optional<double> usablePrice(std::optional<double> price)
{
    if (price && std::isfinite(*price) && *price >= 0)
        return price;
    return std::nullopt;
}

int64_t nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Step 2 of upsert: the entry to change, or a new one not yet in the list.
ProviderEntryPtr chooseTarget(const ProviderConfig& config, const ProviderForm& form, const ProviderDescriptor& row)
{
    if (form.id && !form.id->empty()) {
        if (auto existing = config.find(*form.id)) {
            if (existing->kind != row.kind)
                refuse("A provider's type can't be changed; add a new one");
            return existing;
        }
    }
    if (row.subscription)
        for (const auto& entry : config.providers)
            if (entry->kind == row.kind)
                refuse("That plan is already added");
    auto entry = std::make_shared<ProviderEntry>();
    entry->id = Json::randomHex(6);
    entry->kind = row.kind;
    entry->created = nowSeconds();
    return entry;
}

} // namespace

namespace ProviderEntries {

ProviderEntryPtr upsert(ProviderConfig& config, const ProviderForm& form)
{
    const ProviderDescriptor* row = ProviderCatalog::find(form.kind);
    if (!row)
        refuse("Unknown provider");
    ProviderEntryPtr target = chooseTarget(config, form, *row);
    const bool isNew = config.find(target->id) != target;

    std::map<std::string, std::string> values;
    for (const auto& field : row->fields)
        values[field.name] = cleaned(formValue(form, field.name), FieldLimit);
    const std::string address = prefixGraphemes(trimEndSlashes(trimWhitespaceAndNewlines(form.baseUrl)), AddressLimit);
    const bool hasAddress = row->hasBaseUrl();

    bool placeChanged = hasAddress && address != target->baseUrl;
    for (const auto& field : row->fields)
        if (!field.secret && values[field.name] != target->field(field.name))
            placeChanged = true;
    if (placeChanged)
        for (const auto& field : row->fields)
            if (field.secret && !target->field(field.name).empty() && values[field.name].empty())
                refuse("Enter the key again: a saved key only goes to the address it was saved for");

    if (hasAddress) {
        if (!address.empty() && !startsWithIgnoringCase(address, "http://") && !startsWithIgnoringCase(address, "https://"))
            refuse("The address must start with http:// or https://");
        if (address.empty() && row->baseRequired)
            refuse("Enter your server's address");
    }

    for (const auto& field : row->fields) {
        const std::string& value = values[field.name];
        if (!(field.secret && value.empty()))
            target->fields[field.name] = value;
    }
    target->model = cleaned(form.model, ModelLimit);
    target->label = cleaned(form.label, LabelLimit);
    if (hasAddress)
        target->baseUrl = address;
    target->priceIn = usablePrice(form.priceIn);
    target->priceOut = usablePrice(form.priceOut);
    target->enabled = form.enabled;
    target->tested.reset();

    if (isNew) {
        if (row->subscription) {
            const auto plans = std::count_if(config.providers.begin(), config.providers.end(), [](const auto& entry) {
                return ProviderCatalog::isSubscription(entry->kind);
            });
            config.providers.insert(config.providers.begin() + plans, target);
        } else {
            config.providers.push_back(target);
        }
    }
    return target;
}

ProviderStatus status(const ProviderEntry& entry, std::optional<bool> signedIn)
{
    if (!entry.enabled)
        return ProviderStatus::Off;
    if (ProviderCatalog::isSubscription(entry.kind) && signedIn == false)
        return ProviderStatus::NotSignedIn;
    if (!entry.tested)
        return ProviderStatus::NotTested;
    return entry.tested->ok ? ProviderStatus::Working : ProviderStatus::Failed;
}

std::string label(const ProviderEntry& entry)
{
    if (!entry.label.empty())
        return entry.label;
    const auto* row = ProviderCatalog::find(entry.kind);
    return row ? row->label : entry.kind;
}

std::string baseUrl(const ProviderEntry& entry)
{
    if (!entry.baseUrl.empty())
        return trimEndSlashes(entry.baseUrl);
    const auto* row = ProviderCatalog::find(entry.kind);
    return row ? trimEndSlashes(row->base) : std::string();
}

std::vector<std::string> secrets(const ProviderEntry& entry)
{
    std::vector<std::string> out;
    const auto* row = ProviderCatalog::find(entry.kind);
    if (!row)
        return out;
    for (const auto& field : row->fields) {
        if (!field.secret)
            continue;
        std::string value = entry.field(field.name);
        if (graphemeCount(value) > 5)
            out.push_back(std::move(value));
    }
    return out;
}

std::vector<std::string> missing(const ProviderEntry& entry)
{
    const ProviderDescriptor& row = ProviderCatalog::get(entry.kind);
    std::vector<std::string> out;
    for (const auto& field : row.fields)
        if (field.required && entry.field(field.name).empty())
            out.push_back(field.label);
    const bool namesModel = row.wire == Wire::Azure || row.wire == Wire::Bedrock || row.wire == Wire::Vertex;
    if (namesModel && entry.model.empty())
        out.push_back(row.modelLabel);
    if (row.baseRequired && entry.baseUrl.empty())
        out.push_back("Address");
    return out;
}

std::optional<double> parsePrice(std::optional<std::string_view> text)
{
    const std::string trimmed = trimWhitespaceAndNewlines(text.value_or(""));
    std::string_view digits = trimmed;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+')
        return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        return std::nullopt;
    if (!std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

PublicProviderEntry publicView(const ProviderEntry& entry)
{
    PublicProviderEntry view{.id = entry.id,
                             .kind = entry.kind,
                             .label = label(entry),
                             .model = entry.model,
                             .baseUrl = entry.baseUrl,
                             .priceIn = entry.priceIn,
                             .priceOut = entry.priceOut,
                             .enabled = entry.enabled,
                             .tested = entry.tested,
                             .created = entry.created};
    if (const auto* row = ProviderCatalog::find(entry.kind)) {
        view.subscription = row->subscription;
        for (const auto& field : row->fields) {
            if (field.secret)
                view.secretsSet[field.name] = !entry.field(field.name).empty();
            else
                view.fields[field.name] = entry.field(field.name);
        }
    }
    return view;
}

} // namespace ProviderEntries

} // namespace ostrel::ai
