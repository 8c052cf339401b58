#pragma once
// Snippets and clients an AI tool adds or changes: every argument is checked before the person
// is asked, and nothing is saved before the answer, so a call is checked, asked, then saved.
// No secret is ever set, read or cleared. A client that holds a saved login keeps its address:
// pointing it elsewhere would send that login to a host the person never chose. Main thread,
// as the workspace.

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelAI/Json/JSON.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace ControlEdits {
    inline constexpr std::string_view questionKey = "edit";
    inline constexpr std::string_view questionTitle = "Let an AI tool change your saved clients and snippets?";
    inline constexpr std::string_view questionMessage =
        "It asked to add or change a saved client or snippet. It cannot set or read passwords and keys, and it is "
        "asked again before deleting a client.";

    struct SnippetPlan {
        std::optional<data::Guid> id;       // none: a new snippet
        std::string name;
        std::string body;
        std::string description;
    };
    // Throws ControlError for the first argument that does not do.
    SnippetPlan checkSnippet(const Workspace& workspace, const ai::JSONObject& args);
    // Saves and audits, naming the AI tool (the name it gave, and its program); the answer sentence.
    // Throws what the vault throws.
    std::string saveSnippet(Workspace& workspace, const SnippetPlan& plan, const AiActor& by);

    struct ClientPlan {
        std::optional<data::ClientRow> existing;
        std::string name;
        std::string protocol;
        std::optional<std::string> host;
        std::optional<int64_t> port;        // none: no port given
        std::optional<std::string> username;
        std::optional<std::string> folder;  // the trimmed folder name asked for
    };
    ClientPlan checkClient(const Workspace& workspace, const ai::JSONObject& args);
    struct SavedClient {
        std::string text;
        data::ClientRow row;
    };
    // `by` names the AI tool in the client's own audit entry.
    SavedClient saveClient(Workspace& workspace, const ClientPlan& plan, const AiActor& by);
} // namespace ControlEdits

} // namespace ostrel::core
