#pragma once
// The person's own list of AI models and its stored form: which providers and models, with
// which keys and addresses, the order the assistant tries them, which also serve inline
// suggestions, which the paired phone may use, prices, the last connection test and an optional
// monthly cap. Stored as one compact JSON text (kept in the vault as "ai_config"); members this
// version does not read are kept and written back after the known ones.
//
// ProviderConfig and ProviderEntry are shared objects without a lock: one holder uses one on
// one thread at a time. Sharing goes through a ProviderStore, which hands each caller a fresh
// object parsed from text.

#include "OstrelAI/Json/JSON.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

struct TestResult {
    int64_t at = 0;               // seconds since 1970-01-01 UTC
    bool ok = false;
    bool tools = false;           // the model called the test tool
    std::string detail;
    std::optional<std::string> kind;   // on failure, the AiErrorKind's text

    JSON json() const;
    static TestResult fromJson(JSONView json);
    bool operator==(const TestResult&) const = default;
};

class ProviderEntry {
public:
    std::string id;
    std::string kind;
    std::map<std::string, std::string> fields;    // by field name, credentials included
    std::string model;
    std::string label;            // empty: the catalogue label is shown
    std::string baseUrl;          // empty: the catalogue default
    std::optional<double> priceIn;     // US dollars per million tokens
    std::optional<double> priceOut;
    bool enabled = true;
    int64_t created = 0;
    std::optional<TestResult> tested;
    bool phoneAllowed = true;
    JSONObject extra;             // stored members this version does not read, in their order

    // The twelve member names the entry reads and writes itself.
    static bool isKnownKey(std::string_view name);

    // The stored value, or the empty text.
    std::string field(std::string_view name) const;
    std::shared_ptr<ProviderEntry> clone() const;
    bool isKnown() const;         // the catalogue lists the kind
    JSON json() const;
    // A value that is not an object gives an entry with every field at its default.
    static std::shared_ptr<ProviderEntry> fromJson(JSONView json);
};

using ProviderEntryPtr = std::shared_ptr<ProviderEntry>;

enum class AiSlot { Chat, Inline };
std::string_view toString(AiSlot slot);
std::optional<AiSlot> parseAiSlot(std::string_view text);

enum class ProviderStatus { Off, NotSignedIn, NotTested, Working, Failed };

class ProviderConfig {
public:
    std::vector<ProviderEntryPtr> providers;     // the order the assistant tries them
    std::vector<std::string> inlineOrder;        // ids for inline suggestions, in order
    std::optional<double> monthlyCapUsd;
    JSONObject extra;

    ProviderConfig() = default;
    ProviderConfig(std::vector<ProviderEntryPtr> providers, std::vector<std::string> inlineOrder,
                   std::optional<double> monthlyCapUsd);

    // Enabled, tested and passed, of a catalogue kind; chat in list order, inline by inlineOrder.
    std::vector<ProviderEntryPtr> candidates(AiSlot slot) const;
    ProviderEntryPtr find(std::optional<std::string_view> id) const;
    std::vector<ProviderEntryPtr> known() const;
    // Removes the id from inlineOrder and every entry with it; true when an entry went.
    bool remove(std::string_view id);
    // Throws AiError "That model is no longer in the list" (config) for an unknown id.
    void setEnabled(std::string_view id, bool on);
    // Listed ids first in the given order, the rest after in their old order.
    void reorder(const std::vector<std::string>& ids);
    // Without repeats, empty ids and ids that name no entry.
    void setInlineOrder(const std::vector<std::string>& ids);

    std::string toJson() const;
    // Never fails: bad, empty or absent text gives the empty configuration.
    static std::shared_ptr<ProviderConfig> fromJson(std::optional<std::string_view> text);
};

using ProviderConfigPtr = std::shared_ptr<ProviderConfig>;

// Where the configuration lives. load() hands out a fresh object every time.
class ProviderStore {
public:
    virtual ~ProviderStore() = default;
    virtual ProviderConfigPtr load() = 0;
    virtual void save(const ProviderConfig& config) = 0;
};

class InMemoryProviderStore : public ProviderStore {
public:
    explicit InMemoryProviderStore(const ProviderConfig* config = nullptr);
    ProviderConfigPtr load() override;
    void save(const ProviderConfig& config) override;
    std::string json() const;

private:
    mutable std::mutex m_lock;    // guards m_json
    std::string m_json;
};

} // namespace ostrel::ai
