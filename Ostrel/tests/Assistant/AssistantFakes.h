#pragma once
// Stand-ins for the assistant's tests: an organisation whose answers a test sets (managed or
// not, screen text allowed or not, logging that fails, a refusal), recording what the gate was
// asked.

#include "OstrelAppCore/AiService/AssistantTeam.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAI/Providers/ProviderConfig.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app::test {

class FakeTeam : public core::AssistantTeam {
public:
    bool managed = true;
    bool screen = true;
    bool logs = true;
    std::optional<std::string> refusal;           // the provider gate's answer
    std::optional<std::string> commandRefusal;    // the command gate's, thrown as ControlError
    bool askOnCommand = false;                    // the command gate asks the person first

    struct GateCall {
        std::string entryId;
        bool sendsScreen;
        int64_t bytes;
    };
    std::vector<GateCall> gateCalls() const
    {
        std::lock_guard lock(m_mutex);
        return m_gateCalls;
    }
    std::vector<int64_t> logged;
    std::vector<core::TeamGate::Request> commands;

    bool isManaged() const override { return managed; }
    bool screenAllowed() const override { return screen; }
    std::optional<std::string> providerGate(const ai::ProviderEntry& entry, bool sendsScreen, int64_t screenBytes,
                                            const core::TeamGate::Ask&) override
    {
        std::lock_guard lock(m_mutex);
        m_gateCalls.push_back({entry.id, sendsScreen, screenBytes});
        return refusal;
    }
    bool logContext(std::string_view, const std::optional<std::string>&, int64_t bytes) override
    {
        logged.push_back(bytes);
        return logs;
    }
    std::optional<std::string> lastProvider() const override { return std::string("OpenAI"); }
    std::optional<std::string> lastModel() const override { return std::string("gpt-x"); }
    void authorizeCommand(const core::TeamGate::Request& request, const core::TeamGate::Ask& ask) override
    {
        commands.push_back(request);
        if (askOnCommand && !ask("Allow this command?", "The assistant wants to put " + request.command.value_or("") + " on the prompt."))
            throw core::ControlError("The person declined this.");
        if (commandRefusal)
            throw core::ControlError(*commandRefusal);
    }

private:
    mutable std::mutex m_mutex;    // guards m_gateCalls: the gate runs in the runner's task
    std::vector<GateCall> m_gateCalls;
};

} // namespace ostrel::app::test
