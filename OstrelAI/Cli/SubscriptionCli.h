#pragma once
// The plan runner: answers with the person's own subscription through the plan's outside
// command-line program ("claude", "codex"), and drives that program's status check, sign-in,
// sign-out and pinned install for the Models page. Program output is outside input: each
// stream is capped at 64 MiB and a run is stopped at its time limit. Any thread; the sign-ins
// and install jobs are guarded by one lock.

#include "OstrelAI/Assistant/AssistantRecords.h"
#include "OstrelAI/Cli/CliCommands.h"
#include "OstrelAI/Cli/CliLogin.h"
#include "OstrelAI/Cli/CliPrograms.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {

struct SubscriptionCliOptions {
    std::string dataDir;
    std::optional<McpServerCommand> mcp;
    bool searchPath = true;
    double runTimeout = 600;
};

class SubscriptionCli : public SubscriptionRunner {
public:
    // Where a plan program's MCP server (`ostrel --mcp-host`) writes its log, when set.
    static constexpr std::string_view mcpLogVariable = "OSTREL_MCP_LOG";

    SubscriptionCli(CliPrograms programs, SubscriptionCliOptions options);
    ~SubscriptionCli() override;

    using SubscriptionRunner::run;
    CliAnswer run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, std::optional<double> timeout,
                  const CancelToken& cancel) override;
    CliAnswer run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, std::optional<double> timeout,
                  bool tools, const CancelToken& cancel) override;
    CliStatus status(const std::string& kind, const CancelToken& cancel) override;

    std::optional<CliInstallJob> installView(const std::string& kind) const;
    void startInstall(const std::string& kind);
    std::shared_ptr<CliLogin> startLogin(const std::string& kind);
    void logout(const std::string& kind, const CancelToken& cancel);

private:
    const CliCommands& commands(const std::string& kind) const;
    std::filesystem::path program(const CliCommands& row) const;
    platform::ProcessSpec spec(const std::filesystem::path& program, std::vector<std::string> arguments) const;

    CliPrograms m_programs;
    SubscriptionCliOptions m_options;
    CliInstallJobs m_jobs;
    std::mutex m_mutex;     // guards m_logins and m_installs
    std::map<std::string, std::shared_ptr<CliLogin>> m_logins;
    std::map<std::string, std::thread> m_installs;
    platform::CancelSource m_closing;
};

} // namespace ostrel::ai
