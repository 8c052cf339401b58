#pragma once
// The no-prompts mode: approval questions for AI tools switched off for some hours or until
// sign-out, optionally limited to chosen clients and, separately, covering deletions or not.
// It lives in four vault settings, so it follows the vault; every skipped question is still
// audited by the questions themselves. Called on the main thread, as the workspace is.

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/Guid.h"
#include "OstrelData/Timestamp.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace ControlNoPrompt {
    inline constexpr std::string_view setting = "mcp.noprompt";
    inline constexpr std::string_view untilSetting = "mcp.noprompt.until";
    inline constexpr std::string_view deletesSetting = "mcp.noprompt.deletes";
    inline constexpr std::string_view clientsSetting = "mcp.noprompt.clients";
    inline constexpr std::array<int, 4> hourChoices{1, 4, 8, 24};

    struct Target {
        std::string name;                   // the saved client's name the question is about
        std::optional<data::Guid> clientId; // that client's id, when the question knows it
    };

    std::optional<data::Timestamp> until(const Workspace& workspace);
    bool active(const Workspace& workspace, const data::Timestamp& now);
    bool skipsDeletes(const Workspace& workspace);
    // The chosen clients; whether the list was set at all is `limited`.
    std::vector<data::Guid> clients(const Workspace& workspace);
    bool limited(const Workspace& workspace);

    // These throw what Workspace::setSetting throws.
    void enable(Workspace& workspace, std::optional<int> hours, const data::Timestamp& now);
    void disable(Workspace& workspace);
    void setSkipsDeletes(Workspace& workspace, bool on);
    void setClients(Workspace& workspace, const std::vector<data::Guid>& ids);

    // Whether a question about `target` may go unasked.
    bool skips(const Workspace& workspace, const std::optional<Target>& target, bool destructive,
               const data::Timestamp& now);
    // Ends the sign-out-bound form; errors are ignored.
    void endSessionOnly(Workspace& workspace);
    // The top strip's text while the mode is on. `zoneId` is an ICU zone id; empty: this
    // computer's zone.
    std::optional<std::string> notice(const Workspace& workspace, const data::Timestamp& now, const std::string& zoneId = {});
} // namespace ControlNoPrompt

} // namespace ostrel::core
