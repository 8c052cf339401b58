#pragma once
// Adding and changing provider entries, and the questions the interface and the AI client ask
// about one. upsert is the only way an entry is added or its settings changed, and it keeps one
// rule about saved credentials: a secret saved for one address never goes to another. A secret
// input left empty keeps the saved value only while the entry still points at the same place;
// once the address or any other setting changes, every saved secret must be typed again.

#include "OstrelAI/Providers/ProviderConfig.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

// The add/edit form as the person filled it in.
struct ProviderForm {
    std::optional<std::string> id;     // absent or empty: a new entry
    std::string kind;
    std::map<std::string, std::string> fields;    // an empty secret means: keep the saved one
    std::string model;
    std::string label;
    std::string baseUrl;
    std::optional<double> priceIn;
    std::optional<double> priceOut;
    bool enabled = true;
};

// An entry as it may be shown: no secret value, no unread members, no phone flag.
struct PublicProviderEntry {
    std::string id;
    std::string kind;
    std::string label;
    std::string model;
    std::string baseUrl;
    std::map<std::string, std::string> fields;    // the row's non-secret fields
    std::map<std::string, bool> secretsSet;       // the row's secret fields: whether one is stored
    std::optional<double> priceIn;
    std::optional<double> priceOut;
    bool enabled = false;
    std::optional<TestResult> tested;
    bool subscription = false;
    int64_t created = 0;
    bool operator==(const PublicProviderEntry&) const = default;
};

namespace ProviderEntries {
    // The limits upsert cuts to, in user-perceived characters after trimming.
    inline constexpr size_t FieldLimit = 20'000;
    inline constexpr size_t AddressLimit = 300;
    inline constexpr size_t ModelLimit = 200;
    inline constexpr size_t LabelLimit = 80;

    // Validates the whole form before changing anything; throws AiError (config) and leaves
    // `config` as it was on any refusal.
    ProviderEntryPtr upsert(ProviderConfig& config, const ProviderForm& form);

    // `signedIn`: a plan program's sign-in state as the caller knows it; absent when unknown.
    ProviderStatus status(const ProviderEntry& entry, std::optional<bool> signedIn);
    std::string label(const ProviderEntry& entry);
    // The entry's own address, else the catalogue default, without trailing "/".
    std::string baseUrl(const ProviderEntry& entry);
    // The stored values of the row's secret fields longer than 5 characters, in row order.
    std::vector<std::string> secrets(const ProviderEntry& entry);
    // The captions of what the entry still lacks; throws "Unknown provider" for a kind the
    // catalogue lacks.
    std::vector<std::string> missing(const ProviderEntry& entry);
    // C-locale number syntax, whatever the person's locale; absent for anything else, and for
    // negative or non-finite values.
    std::optional<double> parsePrice(std::optional<std::string_view> text);
    PublicProviderEntry publicView(const ProviderEntry& entry);
} // namespace ProviderEntries

} // namespace ostrel::ai
