#pragma once
// What the snippet dialogs and the snippets page do with the open vault, apart from their
// widgets: saving a typed snippet (trimmed and checked), deleting one, and pinning one to the
// favourites once. Main thread.

#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <memory>
#include <optional>
#include <string>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

namespace SnippetForm {
    inline constexpr const char* noName = "Give the snippet a name.";
    inline constexpr const char* noCommand = "Enter the command.";
    inline constexpr const char* vaultClosed = "The vault isn't open.";

    // Nothing when the dialog may close; otherwise the sentence for its status line.
    std::optional<std::string> save(const std::shared_ptr<core::Workspace>& workspace,
                                    const std::optional<data::SnippetRow>& editing, const std::string& name,
                                    const std::string& command, const std::string& description);
    std::optional<std::string> remove(const std::shared_ptr<core::Workspace>& workspace, const data::SnippetRow& snippet);
    // Pins the snippet unless a favourite already points at it; throws what the workspace throws.
    void pin(core::Workspace& workspace, const data::SnippetRow& snippet);
    // "Delete \"name\"?"
    std::string deleteQuestion(const data::SnippetRow& snippet);
} // namespace SnippetForm

} // namespace ostrel::app
