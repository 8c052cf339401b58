#include "Ostrel/Snippets/SnippetForm.h"

#include "OstrelAppCore/Workspace/Workspace.h"

namespace ostrel::app {

namespace {

std::string cut(const std::string& text, const char* blanks)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

std::optional<std::string> SnippetForm::save(const std::shared_ptr<core::Workspace>& workspace,
                                             const std::optional<data::SnippetRow>& editing, const std::string& name,
                                             const std::string& command, const std::string& description)
{
    const std::string cutName = cut(name, " \t");
    const std::string cutCommand = cut(command, " \t\r\n");
    if (cutName.empty())
        return std::string(noName);
    if (cutCommand.empty())
        return std::string(noCommand);
    // Without a vault nothing would be kept: the dialog stays open with what was typed.
    if (!workspace)
        return std::string(vaultClosed);
    try {
        workspace->saveSnippet(editing ? std::optional(editing->id) : std::nullopt, cutName, cutCommand,
                           cut(description, " \t"));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

std::optional<std::string> SnippetForm::remove(const std::shared_ptr<core::Workspace>& workspace,
                                               const data::SnippetRow& snippet)
{
    if (!workspace)
        return std::string(vaultClosed);
    try {
        workspace->deleteSnippet(snippet.id);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void SnippetForm::pin(core::Workspace& workspace, const data::SnippetRow& snippet)
{
    for (const auto& favorite : workspace.favorites())
        if (favorite.kind == "snippet" && favorite.refId && *favorite.refId == snippet.id)
            return;
    workspace.pin("snippet", snippet.id, snippet.name, std::nullopt, std::nullopt, std::nullopt);
}

std::string SnippetForm::deleteQuestion(const data::SnippetRow& snippet)
{
    return "Delete \"" + snippet.name + "\"?";
}

} // namespace ostrel::app
