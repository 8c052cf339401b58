#include "OstrelAppCore/Control/ControlEdits.h"

#include "OstrelAppCore/Control/ControlArgs.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/ControlListing.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel::core {

namespace ControlEdits {

namespace {

using ControlArgs::whole;
constexpr auto str = ControlArgs::text;

constexpr std::array<std::string_view, 5> Protocols{"ssh", "telnet", "raw", "serial", "local"};
constexpr std::array<std::string_view, 3> NeedHost{"ssh", "telnet", "raw"};

template <size_t N> bool among(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

void audit(Workspace& workspace, const std::string& name, const char* what, const AiActor& by)
{
    workspace.audit("ai", "mcp.edit", name,
                    data::JSONValue::obj({{"what", data::JSONValue(what)},
                                          {"agent", by.name ? std::optional<data::JSONValue>(*by.name) : std::nullopt},
                                          {"program", by.program ? std::optional<data::JSONValue>(*by.program) : std::nullopt}}));
}

} // namespace

SnippetPlan checkSnippet(const Workspace& workspace, const ai::JSONObject& args)
{
    SnippetPlan plan;
    plan.name = platform::Text::trimWhitespace(str(args, "name").value_or(""));
    plan.body = str(args, "body").value_or("");
    if (plan.name.empty() || plan.body.empty())
        throw ControlError("A snippet needs a name and a body.");
    if (const auto id = str(args, "id"); id && !id->empty()) {
        for (const auto& snippet : workspace.snippets()) {
            if (platform::Text::asciiLowercased(snippet.id.description()) == platform::Text::asciiLowercased(*id)) {
                plan.id = snippet.id;
                break;
            }
        }
        if (!plan.id)
            throw ControlError("No snippet has that id. Use list_snippets.");
    }
    plan.description = str(args, "description").value_or("");
    return plan;
}

std::string saveSnippet(Workspace& workspace, const SnippetPlan& plan, const AiActor& by)
{
    workspace.saveSnippet(plan.id, plan.name, plan.body, plan.description);
    audit(workspace, plan.name, "snippet", by);
    return std::string(plan.id ? "Changed" : "Added") + " the snippet " + plan.name + ".";
}

ClientPlan checkClient(const Workspace& workspace, const ai::JSONObject& args)
{
    ClientPlan plan;
    plan.name = platform::Text::trimWhitespace(str(args, "name").value_or(""));
    if (plan.name.empty())
        throw ControlError("A client needs a name.");
    if (const auto id = str(args, "id"); id && !id->empty())
        plan.existing = ControlListing::client(workspace, id);
    const auto asked = str(args, "protocol");
    plan.protocol = plan.existing ? plan.existing->protocol : asked ? platform::Text::lowercased(*asked) : "ssh";
    if (!among(Protocols, plan.protocol))
        throw ControlError("The protocol must be ssh, telnet, raw, serial or local.");
    if (plan.existing && asked && platform::Text::lowercased(*asked) != plan.existing->protocol)
        throw ControlError("A client's protocol can't be changed. Add a new client instead.");
    const int64_t port = whole(args, "port");
    if (port < 0 || port > 65535)
        throw ControlError("The port must be 1 to 65535.");
    if (port > 0)
        plan.port = port;
    plan.host = str(args, "host");
    if (!plan.host && plan.existing)
        plan.host = plan.existing->host;
    if (among(NeedHost, plan.protocol) && platform::Text::trimWhitespace(plan.host.value_or("")).empty())
        throw ControlError("A " + plan.protocol + " client needs a host.");
    // A saved login goes only where the person pointed the client.
    if (plan.existing && plan.existing->credentialId) {
        const bool otherHost = plan.host != plan.existing->host;
        const bool otherPort = plan.port && plan.port != plan.existing->port;
        if (otherHost || otherPort)
            throw ControlError("This client has a saved login, so an AI tool can't change its address. Ask the person "
                               "to change the host or port in the client's settings in Ostrel.");
    }
    plan.username = str(args, "username");
    if (const auto folder = str(args, "folder")) {
        const std::string trimmed = platform::Text::trimWhitespace(*folder);
        if (!trimmed.empty())
            plan.folder = trimmed;
    }
    return plan;
}

SavedClient saveClient(Workspace& workspace, const ClientPlan& plan, const AiActor& by)
{
    const auto& existing = plan.existing;
    std::optional<data::Guid> folderId = existing ? existing->folderId : std::nullopt;
    if (plan.folder) {
        std::optional<data::Guid> found;
        for (const auto& folder : workspace.folders()) {
            if (platform::Text::equalsCaseInsensitive(folder.name, *plan.folder)) {
                found = folder.id;
                break;
            }
        }
        folderId = found ? found : std::optional(workspace.addFolder(*plan.folder, std::nullopt).id);
    }
    ClientDraft draft;
    draft.id = existing ? std::optional(existing->id) : std::nullopt;
    draft.name = plan.name;
    draft.protocolName = plan.protocol;
    draft.host = plan.host;
    draft.port = plan.port ? plan.port : existing ? existing->port : std::nullopt;
    draft.username = plan.username ? plan.username : existing ? existing->username : std::nullopt;
    draft.folderId = folderId;
    draft.color = existing ? existing->color : std::nullopt;
    draft.aiAllowed = existing ? existing->aiAllowed : false;
    draft.options = existing ? existing->settings() : data::ClientOptions{.auth = plan.protocol == "ssh" ? "ask" : "password"};
    const data::ClientRow row = workspace.saveClient(draft, by);
    audit(workspace, plan.name, "client", by);
    std::string text = std::string(existing ? "Changed" : "Added") + " the client " + row.name + " (id " + row.id.description() + ").";
    if (!existing && plan.protocol == "ssh")
        text += " It has no saved login: Ostrel will ask the person for the password when it connects.";
    return {std::move(text), row};
}

} // namespace ControlEdits

} // namespace ostrel::core
