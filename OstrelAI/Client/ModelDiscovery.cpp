// AiClient::discover: the model ids an entry's key can use, from the four model-list protocols
// the AI layer knows, merged with the catalogue's own list. A request that cannot be made, or
// fails, leaves only the catalogue's list: the answer is always a list.

#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Providers/ProviderEntries.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::ai {

namespace {

struct ListRequest {
    std::string url;
    HeaderList headers;
    // The ids in an answer.
    std::vector<std::string> (*read)(const JSON& answer);
};

std::vector<std::string> idsOf(const JSON& answer, const char* list, const char* member)
{
    std::vector<std::string> ids;
    for (const auto& item : answer[list].items())
        if (const std::string* id = item[member].stringPointer())
            ids.push_back(*id);
    return ids;
}

std::vector<std::string> geminiIds(const JSON& answer)
{
    std::vector<std::string> ids;
    for (const auto& item : answer["models"].items()) {
        const auto& methods = item["supportedGenerationMethods"].items();
        const bool generates = std::any_of(methods.begin(), methods.end(), [](const JSON& method) {
            return method.stringPointer() && *method.stringPointer() == "generateContent";
        });
        const std::string* name = item["name"].stringPointer();
        if (!generates || !name)
            continue;
        std::string_view id = *name;
        if (id.starts_with("models/"))
            id.remove_prefix(7);
        ids.emplace_back(id);
    }
    return ids;
}

// The request for the entry's wire, or none where nothing is asked.
std::optional<ListRequest> listRequest(const ProviderEntry& entry, const std::string& wire)
{
    const std::string key = entry.field("apiKey");
    const std::string base = ProviderEntries::baseUrl(entry);
    if (wire == Wire::OpenAiChat && (!key.empty() || entry.kind == "openai_compatible")) {
        HeaderList headers;
        if (!key.empty())
            headers.emplace_back("Authorization", "Bearer " + key);
        return ListRequest{base + "/models", headers, [](const JSON& a) { return idsOf(a, "data", "id"); }};
    }
    if (key.empty())
        return std::nullopt;
    if (wire == Wire::Anthropic)
        return ListRequest{base + "/models?limit=100", {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}},
                           [](const JSON& a) { return idsOf(a, "data", "id"); }};
    if (wire == Wire::Gemini)
        return ListRequest{base + "/models?pageSize=200", {{"x-goog-api-key", key}}, geminiIds};
    if (wire == Wire::Cohere)
        return ListRequest{base + "/v1/models?endpoint=chat&page_size=100", {{"Authorization", "Bearer " + key}},
                           [](const JSON& a) { return idsOf(a, "models", "name"); }};
    return std::nullopt;
}

} // namespace

std::vector<std::string> AiClient::discover(const ProviderEntry& entry, const CancelToken& cancel) const
{
    const ProviderDescriptor& row = ProviderCatalog::get(entry.kind);
    std::vector<std::string> ids;
    if (const auto request = listRequest(entry, row.wire)) {
        const double limit = options().discoverTimeout;
        try {
            ids = request->read(m_http->sendJson("GET", request->url, std::nullopt, request->headers, cancel, limit));
        } catch (const AiError&) {
            // The provider could not be asked: the catalogue's list serves.
        }
    }
    std::erase(ids, std::string());
    ids.insert(ids.end(), row.models.begin(), row.models.end());
    std::vector<std::string> unique;
    for (auto& id : ids)
        if (std::find(unique.begin(), unique.end(), id) == unique.end())
            unique.push_back(std::move(id));
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(unique.size());
    for (auto& id : unique)
        keyed.emplace_back(platform::Text::lowercased(id), std::move(id));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [lower, id] : keyed) {
        if (out.size() == MaxModels)
            break;
        out.push_back(std::move(id));
    }
    return out;
}

} // namespace ostrel::ai
