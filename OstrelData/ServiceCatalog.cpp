#include "OstrelData/ServiceCatalog.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <mutex>

namespace ostrel::data::ServiceCatalog {

namespace {

struct Entry {
    std::string_view id;
    std::string_view name;
};

constexpr Entry FixedNames[] = {
    {"github", "GitHub"},       {"gitlab", "GitLab"}, {"bitbucket", "Bitbucket"},
    {"other", "Git host"},      {"mcp", "MCP connector"},
};

std::mutex testTableLock;   // guards testTable
std::optional<CatalogTable> testTable;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && platform::Text::equalsAsciiCaseInsensitive(text.substr(0, prefix.size()), prefix);
}

// White space, line breaks, zero-width space, word joiner and byte-order mark at both ends.
std::string trimPasted(std::string_view text)
{
    static const std::string_view invisible[] = {"\u200B", "\u2060", "\uFEFF"};
    std::string result(text);
    for (;;) {
        std::string before = result;
        result = platform::Text::trimWhitespaceAndNewlines(result);
        for (auto mark : invisible) {
            while (result.size() >= mark.size() && result.compare(0, mark.size(), mark) == 0)
                result.erase(0, mark.size());
            while (result.size() >= mark.size() && result.compare(result.size() - mark.size(), mark.size(), mark) == 0)
                result.erase(result.size() - mark.size());
        }
        if (result == before)
            return result;
    }
}

std::string dropPrefix(const std::string& text, std::string_view prefix)
{
    return startsWithIgnoringCase(text, prefix) ? trimPasted(std::string_view(text).substr(prefix.size())) : text;
}

std::optional<std::string> pemBlock(const std::string& text)
{
    const auto begin = text.find("-----BEGIN ");
    if (begin == std::string::npos)
        return std::nullopt;
    const auto end = text.find("-----END ", begin);
    if (end == std::string::npos)
        return std::nullopt;
    const auto close = text.find("-----", end + 9);
    if (close == std::string::npos)
        return std::nullopt;
    return text.substr(begin, close + 5 - begin);
}

} // namespace

const CatalogTable& table()
{
    std::lock_guard guard(testTableLock);
    return testTable ? *testTable : shippedCatalog();
}

void setTableForTests(std::optional<CatalogTable> replacement)
{
    std::lock_guard guard(testTableLock);
    testTable = std::move(replacement);
}

const ServiceKind* find(std::string_view id)
{
    for (const auto& service : table().services)
        if (service.id == id)
            return &service;
    return nullptr;
}

std::string nameOf(std::string_view id)
{
    for (const auto& entry : FixedNames)
        if (entry.id == id)
            return std::string(entry.name);
    if (const auto* service = find(id))
        return service->name;
    return std::string(id);
}

bool isGit(std::string_view id)
{
    return id == "github" || id == "gitlab" || id == "bitbucket" || id == "other";
}

std::vector<std::pair<std::string, std::vector<ServiceKind>>> categories()
{
    std::vector<std::pair<std::string, std::vector<ServiceKind>>> result;
    const auto& rows = table();
    for (const auto& name : rows.categoryOrder) {
        std::vector<ServiceKind> members;
        for (const auto& service : rows.services)
            if (service.category == name)
                members.push_back(service);
        if (!members.empty())
            result.emplace_back(name, std::move(members));
    }
    return result;
}

std::optional<std::string> modeLabel(std::string_view mode)
{
    if (mode == testMode)
        return "Test";
    if (mode == liveMode)
        return "Live";
    return std::nullopt;
}

bool isVariableName(std::string_view name)
{
    if (name.empty() || name.size() > 120 || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::map<std::string, std::string> environment(std::string_view service, const std::optional<std::string>& token,
                                               const std::vector<std::pair<std::string, std::string>>& values)
{
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : values)
        if (isVariableName(name) && !value.empty())
            result[name] = value;
    if (token && !token->empty()) {
        if (service == "github")
            result["GH_TOKEN"] = *token;
        else if (service == "gitlab")
            result["GITLAB_TOKEN"] = *token;
    }
    return result;
}

std::string cleanSecret(std::string_view text, const std::optional<std::string>& envName)
{
    std::string result = trimPasted(text);
    result = dropPrefix(result, "export ");
    result = dropPrefix(result, "set ");
    if (envName && !envName->empty())
        result = dropPrefix(result, *envName + "=");
    result = dropPrefix(result, "Authorization:");
    result = dropPrefix(result, "Bearer ");
    if (result.size() > 1) {
        const char first = result.front();
        if ((first == '"' || first == '\'' || first == '`') && result.back() == first)
            result = result.substr(1, result.size() - 2);
    }
    if (auto block = pemBlock(result))
        return *block;
    return result;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets)
{
    std::vector<std::string> ordered;
    for (const auto& secret : secrets)
        if (platform::Text::toUtf16(secret).size() > 5)
            ordered.push_back(secret);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string result(text);
    for (const auto& secret : ordered) {
        std::string out;
        size_t at = 0;
        for (size_t found; (found = result.find(secret, at)) != std::string::npos; at = found + secret.size())
            out += result.substr(at, found - at) + "\u2022\u2022\u2022\u2022";
        out += result.substr(at);
        result = std::move(out);
    }
    return result;
}

std::optional<std::string> mismatchNote(std::string_view token, std::string_view service)
{
    for (const auto& marker : tokenMarkers()) {
        if (token.substr(0, marker.prefix.size()) != marker.prefix)
            continue;
        if (marker.service == service || (isGit(marker.service) && isGit(service)))
            return std::nullopt;
        const std::string theirs = nameOf(marker.service);
        return "This looks like a " + theirs + " token (it starts with " + marker.prefix + "), not a " + nameOf(service)
            + " one. Add it as a " + theirs + " account instead.";
    }
    return std::nullopt;
}

std::optional<std::string> powerKeyNote(std::string_view service, std::string_view secret)
{
    for (const auto& rule : table().powerKeys)
        if (rule.service == service && secret.substr(0, rule.prefix.size()) == rule.prefix)
            return rule.warning;
    return std::nullopt;
}

const std::vector<TokenMarker>& tokenMarkers()
{
    return table().tokenMarkers;
}

} // namespace ostrel::data::ServiceCatalog
