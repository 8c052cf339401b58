#include "OstrelAppCore/AiService/AssistantToolbox.h"

#include "OstrelAppCore/AiService/MainThread.h"
#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Control/ControlAudit.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAI/Tools/AiTool.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

namespace {

struct GroupRow {
    AssistantToolGroup group;
    std::string_view raw;
    std::string_view name;
    std::string_view about;
};

constexpr GroupRow Groups[] = {
    {AssistantToolGroup::Audit, "audit", "Audit log", "search and summarise the audit log (asks once per sign-in)"},
    {AssistantToolGroup::Screen, "screen", "Terminal output",
     "read the active tab's recent output, only for clients that allow AI to see it"},
    {AssistantToolGroup::Lists, "lists", "Saved items",
     "list clients, snippets and account names, search command history (history asks once per sign-in)"},
    {AssistantToolGroup::Files, "files", "Files",
     "list folders and read small text files on an open SSH client that allows AI to see its output"},
    {AssistantToolGroup::Propose, "propose", "Suggestions",
     "offer a command for you to put on the prompt; offer to save a snippet (always asks)"},
};

const GroupRow& rowOf(AssistantToolGroup group)
{
    return Groups[static_cast<size_t>(group)];
}

constexpr size_t ErrorCut = 200;
constexpr size_t SnapshotClients = 60;
constexpr size_t SnapshotSnippets = 40;
constexpr double SnapshotWeek = 604800;

// One spec seen as a tool a model may call.
class Tool : public ai::AiTool {
public:
    Tool(std::shared_ptr<AssistantToolbox> box, AssistantToolbox::Spec spec) : m_box(std::move(box)), m_spec(std::move(spec)) {}
    std::string name() const override { return m_spec.name; }
    std::string description() const override { return m_spec.about; }
    ai::JSONObject parameters() const override { return ControlTools::schema(m_spec.args); }
    std::string invoke(const ai::JSONObject& args, const CancelToken& cancel) override
    {
        return m_box->run(m_spec, args, cancel);
    }
    std::string label() const override { return m_spec.label; }
    bool readOnly() const override { return m_spec.readOnly; }

private:
    std::shared_ptr<AssistantToolbox> m_box;
    AssistantToolbox::Spec m_spec;
};

} // namespace

namespace AssistantToolGroups {

const std::vector<AssistantToolGroup>& all()
{
    static const std::vector<AssistantToolGroup> groups = {AssistantToolGroup::Audit, AssistantToolGroup::Screen,
                                                          AssistantToolGroup::Lists, AssistantToolGroup::Files,
                                                          AssistantToolGroup::Propose};
    return groups;
}

std::string_view rawValue(AssistantToolGroup group)
{
    return rowOf(group).raw;
}

std::string_view name(AssistantToolGroup group)
{
    return rowOf(group).name;
}

std::string_view about(AssistantToolGroup group)
{
    return rowOf(group).about;
}

std::string setting(AssistantToolGroup group)
{
    return std::string(AssistantToolbox::masterSetting) + "." + std::string(rawValue(group));
}

std::optional<AssistantToolGroup> parse(std::string_view raw)
{
    for (const auto& row : Groups)
        if (row.raw == raw)
            return row.group;
    return std::nullopt;
}

} // namespace AssistantToolGroups

AssistantToolbox::AssistantToolbox(std::shared_ptr<AssistantHost> host) : m_host(std::move(host)) {}

std::vector<std::string> AssistantToolbox::names()
{
    std::vector<std::string> out;
    for (const auto& spec : specs())
        out.push_back(spec.name);
    return out;
}

bool AssistantToolbox::masterEnabled(const Workspace& workspace)
{
    return workspace.setting(masterSetting) != "off";
}

bool AssistantToolbox::groupEnabled(const Workspace& workspace, AssistantToolGroup group)
{
    return workspace.setting(AssistantToolGroups::setting(group)) != "off";
}

bool AssistantToolbox::enabled(const Workspace& workspace, AssistantToolGroup group)
{
    return masterEnabled(workspace) && groupEnabled(workspace, group);
}

std::string AssistantToolbox::note(const Workspace& workspace)
{
    if (!masterEnabled(workspace))
        return "Tools are off: the assistant only sees what you paste or share.";
    std::string names;
    for (const auto group : AssistantToolGroups::all())
        if (groupEnabled(workspace, group))
            names += (names.empty() ? "" : ", ") + platform::Text::lowercased(AssistantToolGroups::name(group));
    if (names.empty())
        return "Every tool group is switched off in Settings.";
    return "It can use: " + names + ". It never runs commands or changes files.";
}

std::optional<std::string> AssistantToolbox::promptRefusal(PromptState state, const std::string& label)
{
    switch (state) {
    case PromptState::Ready:
        return std::nullopt;
    case PromptState::NotConnected:
        return label + " is not connected.";
    case PromptState::FullScreen:
        return label + " shows a full-screen program, so nothing can be put on its prompt.";
    case PromptState::ProgramRunning:
        return "A program is running in " + label + ", so nothing can be put on its prompt.";
    case PromptState::LineNotEmpty:
        return label + " has text on its command line, so nothing can be put on it.";
    case PromptState::Unknown:
        break;
    }
    return "Ostrel can't tell whether " + label +
           " is at its shell prompt (its shell doesn't report its prompts), so nothing can be put on it.";
}

ai::AiToolList AssistantToolbox::tools()
{
    Workspace& workspace = m_host->workspace();
    ai::AiToolList out;
    if (!masterEnabled(workspace))
        return out;
    for (const auto& spec : specs())
        if (groupEnabled(workspace, spec.group))
            out.push_back(std::make_shared<Tool>(shared_from_this(), spec));
    return out;
}

std::string AssistantToolbox::snapshot()
{
    Workspace& workspace = m_host->workspace();
    std::string out;
    if (enabled(workspace, AssistantToolGroup::Lists)) {
        std::string clients;
        const auto rows = workspace.clients();
        for (size_t i = 0; i < rows.size() && i < SnapshotClients; ++i)
            clients += (i ? ", " : "") + rows[i].name + " (" + rows[i].protocol + ")";
        out += "Saved clients: " + (clients.empty() ? std::string("none") : clients) + "\n";
        std::string snippets;
        const auto saved = workspace.snippets();
        for (size_t i = 0; i < saved.size() && i < SnapshotSnippets; ++i)
            snippets += (i ? ", " : "") + saved[i].name;
        out += "Saved snippets: " + (snippets.empty() ? std::string("none") : snippets) + "\n";
    }
    if (enabled(workspace, AssistantToolGroup::Audit) && m_allowed.contains("audit")) {
        AuditQuery query;
        query.within = SnapshotWeek;
        const platform::TimeZone here = zone();
        const AuditFilter filter(query, now(), here);
        const auto matches = filter.apply(workspace.auditEntries());
        out += "Audit log, last 7 days: " + AuditFilter::summaryText(AuditFilter::summarise(matches, here), here) + "\n";
    }
    return out;
}

ai::ContextSource AssistantToolbox::snapshotProvider()
{
    return [self = shared_from_this()](const CancelToken&) { return onMainThread([&] { return self->snapshot(); }); };
}

bool AssistantToolbox::allow(const std::string& permission, const std::string& title, const std::string& message)
{
    if (m_allowed.contains(permission))
        return true;
    const std::string text = "Ostrel's assistant is asking.\n\n" + message +
                             "\n\nAllowed until you sign out or quit Ostrel. Every use is written to the audit log.";
    if (!confirm(title, text, "Allow"))
        return false;
    m_allowed.insert(permission);
    return true;
}

bool AssistantToolbox::confirm(const std::string& title, const std::string& message, const std::string& yes)
{
    if (m_refusingRest)
        throw ControlError(std::string(refusedRest));
    switch (m_host->ask(title, message, yes)) {
    case HostAnswer::Yes:
        return true;
    case HostAnswer::No:
        return false;
    case HostAnswer::RefuseRest:
        break;
    }
    m_refusingRest = true;
    throw ControlError(std::string(refusedRest));
}

void AssistantToolbox::writeAudit(const Spec& spec, std::vector<std::pair<std::string, data::JSONValue>> members)
{
    data::JSONObject detail;
    detail.set("tool", data::JSONValue(spec.name));
    detail.set("group", data::JSONValue(std::string(AssistantToolGroups::rawValue(spec.group))));
    for (auto& [key, value] : members)
        detail.set(key, std::move(value));
    m_host->workspace().audit("ai", "assistant.tool", std::nullopt, data::JSONValue(std::move(detail)));
}

std::string AssistantToolbox::run(const Spec& spec, const ai::JSONObject& args, const CancelToken& cancel)
{
    const auto denied = [&] { writeAudit(spec, {{"result", data::JSONValue("denied")}}); };
    onMainThread([&] {
        Workspace& workspace = m_host->workspace();
        if (!masterEnabled(workspace)) {
            denied();
            throw ControlError("The person has switched off the assistant's tools in Ostrel's Settings.");
        }
        if (!groupEnabled(workspace, spec.group)) {
            denied();
            throw ControlError("The person has switched off the assistant's \"" + std::string(AssistantToolGroups::name(spec.group)) +
                               "\" tools in Ostrel's Settings.");
        }
    });
    Outcome outcome;
    try {
        // Every tool's arguments meet their schema's types before the tool reads them, as an AI
        // tool's calls do: a wrong type is refused by name, never read as the default. The
        // tools here read their own numbers (digits in text, fractions cut, caps), so only the
        // types are checked.
        if (const auto wrong = ControlTools::invalid(spec.args, true, args))
            throw ControlError(*wrong);
        outcome = perform(spec, args, cancel);
    } catch (const CancelledError&) {
        throw;
    } catch (const ControlError& error) {
        if (cancel.isCancelled())
            throw;
        const std::string message = error.message();
        onMainThread([&] {
            if (message.starts_with("The person did not allow"))
                denied();
            else
                writeAudit(spec, {{"result", data::JSONValue("failed")},
                                  {"error", data::JSONValue(platform::Text::prefixGraphemes(message, ErrorCut))}});
        });
        throw;
    } catch (const std::exception& error) {
        if (cancel.isCancelled())
            throw;
        const std::string message = ai::AiTools::describe(error);
        onMainThread([&] {
            writeAudit(spec, {{"result", data::JSONValue("failed")},
                              {"error", data::JSONValue(platform::Text::prefixGraphemes(message, ErrorCut))}});
        });
        throw;
    }
    onMainThread([&] {
        std::vector<std::pair<std::string, data::JSONValue>> members = {{"summary", data::JSONValue(outcome.summary)}};
        for (auto& pair : outcome.detail)
            members.push_back(std::move(pair));
        writeAudit(spec, std::move(members));
        if (used)
            used(outcome.summary);
    });
    return outcome.text;
}

} // namespace ostrel::core
