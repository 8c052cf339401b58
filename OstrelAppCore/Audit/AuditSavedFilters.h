#pragma once
// Audit searches kept under names in the vault's setting "audit.filters": one JSON object whose
// members are filter names (case-sensitive, in the order first saved) and whose values are the
// queries' JSON forms. A broken stored value reads as no filters and is replaced by the next
// save; a member that no longer reads as a query is hidden but kept.

#include "OstrelAppCore/Audit/AuditQuery.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

class Workspace;

namespace AuditSavedFilters {
    inline constexpr std::string_view key = "audit.filters";

    std::map<std::string, AuditQuery> load(const Workspace& workspace);
    std::map<std::string, AuditQuery> load(const std::optional<std::string>& text);
    // Display order: the person's locale, letter case ignored.
    std::vector<std::string> names(const Workspace& workspace);
    std::vector<std::string> names(const std::optional<std::string>& text);
    // The name is trimmed. Both rethrow the workspace's errors (vault not open, save failed).
    void save(Workspace& workspace, std::string_view name, const AuditQuery& query);
    // Writes only when a filter of exactly that name is stored; the last one removes the setting.
    void remove(Workspace& workspace, std::string_view name);
    // The new setting text after a save or a delete, computed from the old one.
    std::string saving(const std::optional<std::string>& text, std::string_view name, const AuditQuery& query);
    std::optional<std::string> deleting(const std::optional<std::string>& text, std::string_view name);
    // One query as compact JSON text, and back (none for text that does not parse or read).
    std::string toJson(const AuditQuery& query);
    std::optional<AuditQuery> fromJson(std::string_view text);
} // namespace AuditSavedFilters

} // namespace ostrel::core
