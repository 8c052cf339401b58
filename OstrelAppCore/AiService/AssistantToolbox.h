#pragma once
// The in-app assistant's eleven tools in five groups, which the person switches on and off in
// the vault's settings ("assistant.tools" and "assistant.tools.<group>", off only when "off").
// The toolbox decides which tools a request gets, checks the switches again at every call, asks
// before the audit log or the command history reaches a model (remembered for its own life, one
// sign-in, and never stored), writes one local audit entry per call, and makes the short context
// a request without tools gets instead. No tool runs a command, types or changes a file: the two
// suggestion tools show a command for the person to put on a prompt, or save a snippet after
// the person agrees.
//
// Tools are called from the runner's task: the workspace, the tabs and the person are reached on
// the main thread, remote files from the calling worker. `allowed` and `used` are touched on the
// main thread only.

#include "OstrelAppCore/AiService/AssistantHost.h"
#include "OstrelAppCore/AiService/AssistantTeam.h"
#include "OstrelAppCore/Control/ControlTools.h"
#include "OstrelAI/Assistant/AssistantRecords.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/TimeZone.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

enum class AssistantToolGroup { Audit, Screen, Lists, Files, Propose };

namespace AssistantToolGroups {
    const std::vector<AssistantToolGroup>& all();
    std::string_view rawValue(AssistantToolGroup group);
    std::string_view name(AssistantToolGroup group);
    std::string_view about(AssistantToolGroup group);
    // "assistant.tools.<raw value>".
    std::string setting(AssistantToolGroup group);
    std::optional<AssistantToolGroup> parse(std::string_view raw);
} // namespace AssistantToolGroups

class AssistantToolbox : public std::enable_shared_from_this<AssistantToolbox> {
public:
    struct Spec {
        std::string name;
        std::string label;
        AssistantToolGroup group;
        bool readOnly = true;
        std::string about;
        std::vector<ControlTools::Parameter> args;
    };
    struct Outcome {
        std::string text;
        std::string summary;
        std::vector<std::pair<std::string, data::JSONValue>> detail;
    };

    static constexpr std::string_view masterSetting = "assistant.tools";
    static constexpr size_t maxFileBytes = 12288;
    static constexpr int64_t maxScreenLines = 200;
    static const std::vector<Spec>& specs();
    static std::vector<std::string> names();

    explicit AssistantToolbox(std::shared_ptr<AssistantHost> host);

    // Called with the summary line of every successful tool call, on the main thread.
    std::function<void(const std::string& summary)> used;
    // Shows a command the model offers for that tab's prompt, for the person to put there or
    // not; main thread. Without it nothing can be offered.
    std::function<void(const std::string& command, const std::shared_ptr<AssistantTab>& tab, const std::string& label)>
        proposed;
    // The organisation's side; none outside an organisation.
    std::function<std::shared_ptr<AssistantTeam>()> team = [] { return std::shared_ptr<AssistantTeam>(); };
    // The time and zone the audit tools judge days in.
    std::function<data::Timestamp()> now = [] { return data::Timestamp::now(); };
    std::function<platform::TimeZone()> zone = [] { return platform::TimeZone::current(); };

    // On the main thread, as an answer starts: its questions may be asked again ("Refuse the
    // rest" holds for one answer).
    void newAnswer() { m_refusingRest = false; }
    static constexpr std::string_view refusedRest =
        "The person did not allow this, nor anything else this answer asks for.";

    // On the main thread: the tools the switches allow, in the specs' order.
    ai::AiToolList tools();
    // On the main thread: the saved clients and snippets, and the last week of the audit log once
    // the person allowed it; empty when neither applies. Asks nothing, writes no entry.
    std::string snapshot();
    // From any task: the snapshot, made on the main thread. Keeps the toolbox alive.
    ai::ContextSource snapshotProvider();

    static bool masterEnabled(const Workspace& workspace);
    static bool groupEnabled(const Workspace& workspace, AssistantToolGroup group);
    static bool enabled(const Workspace& workspace, AssistantToolGroup group);
    static std::string note(const Workspace& workspace);
    // Why nothing may be put on the tab's prompt now; none when it is at an empty shell prompt.
    static std::optional<std::string> promptRefusal(PromptState state, const std::string& label);

    // One call of one tool: the switches again, the tool, its audit entry. Any thread.
    std::string run(const Spec& spec, const ai::JSONObject& args, const CancelToken& cancel);

private:
    Outcome perform(const Spec& spec, const ai::JSONObject& args, const CancelToken& cancel);
    // Asks once per permission during the toolbox's life; main thread.
    bool allow(const std::string& permission, const std::string& title, const std::string& message);
    // One question to the person, unless they refused the rest of this answer's; main thread.
    // Throws refusedRest once they have.
    bool confirm(const std::string& title, const std::string& message, const std::string& yes);
    void writeAudit(const Spec& spec, std::vector<std::pair<std::string, data::JSONValue>> members);

    Outcome searchAudit(const ai::JSONObject& args);
    Outcome summarise(const ai::JSONObject& args);
    Outcome readScreen(const ai::JSONObject& args);
    Outcome listing(const Spec& spec, const ai::JSONObject& args);
    Outcome searchHistory(const ai::JSONObject& args);
    Outcome listFiles(const ai::JSONObject& args, const CancelToken& cancel);
    Outcome readFile(const ai::JSONObject& args, const CancelToken& cancel);
    Outcome proposeCommand(const ai::JSONObject& args);
    Outcome saveSnippet(const ai::JSONObject& args);
    data::ClientRow sshClient(const ai::JSONObject& args);
    std::shared_ptr<AssistantTeam> managedTeam() const;

    std::shared_ptr<AssistantHost> m_host;
    std::set<std::string> m_allowed;      // main thread only
    bool m_refusingRest = false;          // main thread only
};

} // namespace ostrel::core
