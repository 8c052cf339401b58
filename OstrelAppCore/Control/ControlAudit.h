#pragma once
// How an AI's arguments search the local audit log: the parameter table the tool schemas are
// built from, the reading of a call's arguments into an audit query (a bad value refused with a
// sentence naming it), the search with its reply text, and the filters a call really used (for
// the audit entry that records the search). Outside AI tools and the in-app assistant share it.

#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Control/ControlTools.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelAI/Json/JSON.h"

#include <string>
#include <vector>

namespace ostrel::core {

namespace ControlAudit {
    inline constexpr int64_t cap = 200;
    inline constexpr int64_t defaultLimit = 50;
    inline constexpr std::string_view enabledSetting = "mcp.audit";
    inline constexpr std::string_view switchedOff =
        "The person has switched off AI tool access to the audit log in Ostrel's Settings.";
    inline constexpr std::string_view questionKey = "audit";
    inline constexpr std::string_view questionTitle = "Let an AI tool read your audit log?";
    inline constexpr std::string_view questionMessage =
        "It asked to search the audit log of what was done in Ostrel: connections, commands, files and logins. "
        "Entries can hold command lines and paths. What you type into sessions is never logged.";

    // The search parameters, "limit" last.
    const std::vector<ControlTools::Parameter>& filters();
    bool enabled(const Workspace& workspace);
    // Throws ControlError for the first bad argument in the table's order, "limit" included.
    AuditQuery parse(const Workspace& workspace, const ai::JSONObject& args);
    // "limit" as given: absent (or null) is defaultLimit, else a JSON whole number from 1 to cap;
    // anything else throws ControlError.
    int64_t limitOf(const ai::JSONObject& args);

    struct Result {
        std::string text;
        int64_t matched = 0;
        AuditQuery query;
    };
    Result search(const Workspace& workspace, const ai::JSONObject& args, const data::Timestamp& now,
                  const platform::TimeZone& zone);
    // The same over a query already parsed and a copy of the log: touches no workspace, so a
    // slow search can run off the main thread.
    Result search(AuditQuery query, const ai::JSONObject& args, const std::vector<data::AuditEntry>& entries,
                  const data::Timestamp& now, const platform::TimeZone& zone);
    // The names of the filters the arguments really use ("limit" never).
    std::vector<std::string> usedFilters(const ai::JSONObject& args);
} // namespace ControlAudit

} // namespace ostrel::core
