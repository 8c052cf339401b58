#pragma once
// The texts AI tools read when they list what the person saved: JSON for lists of records, one
// line per history entry, a fixed column layout for folder listings, and plain sentences when
// there is nothing to list; and the look-up of a saved client from the reference an AI gives.
// Outside AI tools and the in-app assistant call the same functions, so both see the same
// answers. Reads the open vault through the workspace; with none every list is empty. Main
// thread, as the workspace.

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

namespace ControlListing {
    std::string clients(const Workspace& workspace, const std::optional<std::string>& query);
    // Every saved client's password, pass phrase and jump host password are masked, as in history.
    std::string snippets(Workspace& workspace);
    std::string accounts(const Workspace& workspace);
    // Newest first, at most `limit` (held to 1-200) lines "[client or this computer] command".
    // Every saved client's password, pass phrase and jump host password are masked before the
    // search, so a search for a piece of one finds nothing either.
    std::string history(Workspace& workspace, const std::optional<std::string>& query, int64_t limit);
    // The saved client whose id (any case) or, failing that, whose only name (any case) the
    // reference is; ControlError otherwise.
    data::ClientRow client(const Workspace& workspace, const std::optional<std::string>& reference);
    // One row per entry, folders first: type and permissions, size, "yyyy-MM-dd HH:mm" in this
    // computer's time zone, name ("/" after a folder).
    std::string files(const std::vector<sessions::RemoteFileEntry>& entries, const std::string& path);
    data::AccountRow account(const Workspace& workspace, const std::optional<std::string>& reference);
    // The question's text before an AI tool first uses a client.
    std::string clientMessage(const data::ClientRow& client, const data::Timestamp& now);
    inline constexpr std::string_view enabledSetting = "mcp.enabled";
    // False only when the open vault's "mcp.enabled" is "off".
    bool enabled(const Workspace& workspace);
} // namespace ControlListing

} // namespace ostrel::core
