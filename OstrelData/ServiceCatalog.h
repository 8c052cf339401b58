#pragma once
// The catalogue of outside services that accounts can log in to, and the text rules of their
// logins: the variables a login gives its tools, cleaning of a pasted secret, blanking of
// secrets in tool output, and the notes for a token that belongs to another service or has
// more power than needed. Every look-up reads one table (the shipped one, or a test's).
// The git hosts and MCP connectors have fixed names and no rows.

#include "OstrelData/ServiceKinds.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::data {

namespace ServiceCatalog {
    inline constexpr const char* mcp = "mcp";
    inline constexpr const char* testMode = "test";
    inline constexpr const char* liveMode = "live";

    const CatalogTable& table();
    // Tests install their own table; none brings the shipped one back.
    void setTableForTests(std::optional<CatalogTable> table);

    // The first row with exactly this id; none for the git hosts and "mcp".
    const ServiceKind* find(std::string_view id);
    // "GitHub", "GitLab", "Bitbucket", "Git host" for "other", "MCP connector" for "mcp",
    // else the catalogue's name for the id, else the id itself.
    std::string nameOf(std::string_view id);
    // The git-host kinds: "github", "gitlab", "bitbucket" and "other" (exact).
    bool isGit(std::string_view id);
    // In the table's fixed order, categories without rows left out.
    std::vector<std::pair<std::string, std::vector<ServiceKind>>> categories();
    std::optional<std::string> modeLabel(std::string_view mode);
    // 1 to 120 ASCII letters, digits or "_", not starting with a digit.
    bool isVariableName(std::string_view name);
    // The login's variables: valid, non-empty field values, then GH_TOKEN / GITLAB_TOKEN.
    std::map<std::string, std::string> environment(std::string_view service, const std::optional<std::string>& token,
                                                   const std::vector<std::pair<std::string, std::string>>& values);
    // A pasted secret without the shell, header and quoting around it.
    std::string cleanSecret(std::string_view text, const std::optional<std::string>& envName);
    // Every secret of 6 or more UTF-16 units replaced by "••••", longest first.
    std::string redact(std::string_view text, const std::vector<std::string>& secrets);
    std::optional<std::string> mismatchNote(std::string_view token, std::string_view service);
    std::optional<std::string> powerKeyNote(std::string_view service, std::string_view secret);
    const std::vector<TokenMarker>& tokenMarkers();
} // namespace ServiceCatalog

} // namespace ostrel::data
