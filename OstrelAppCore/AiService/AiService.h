#pragma once
// The application's AI service for one signed-in period. It keeps the provider configuration
// (the vault setting "ai_config", cached in memory and handed out as private copies) and the
// usage records (the vault's "ai_usage", newest 20,000) in the open vault; it owns the AI client,
// the assistant runner and the plan runner, and builds the requests of the three ways the
// application asks the assistant: the chat answer with tools, one short answer without tools,
// and a question from a paired phone. For a managed organisation it puts the team's provider gate
// in front of every model and keeps screen text from AI when the organisation forbids it.
//
// The vault is read and changed on the main thread only: calls from other threads wait for it
// there. The one lock guards only the cached configuration and is never held while waiting.
// `complete` and the runner's work block: call them off the main thread.

#include "OstrelAppCore/AiService/AssistantTeam.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelAI/Assistant/AssistantContext.h"
#include "OstrelAI/Assistant/AssistantRunner.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

class AiService : public std::enable_shared_from_this<AiService> {
public:
    using VaultNotOpen = Workspace::VaultNotOpen;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Ask = TeamGate::Ask;

    static constexpr std::string_view configKey = "ai_config";
    static constexpr size_t maxUsageEntries = 20000;
    static const std::string phoneSystemPrompt;

    // What the plan runner (the outside command-line programs) is made from.
    struct PlanSetup {
        std::filesystem::path dataDir;
        bool searchPath = true;
        double runTimeout = 600;
    };
    // Makes the plan runner; none, or a maker that gives none: plans are not available.
    using PlanMaker = std::function<std::shared_ptr<ai::SubscriptionRunner>(const PlanSetup& setup)>;

    // `dataDir` absent: "ai" in the local store's folder, made 0700. `client` absent: the
    // guarded client, whose OpenRouter referer is the configured site.
    static std::shared_ptr<AiService> make(AppSession& session, std::optional<std::filesystem::path> dataDir,
                                           std::shared_ptr<ai::AiClient> client, bool searchPath, Clock now = {},
                                           PlanMaker plans = {});
    AiService(const AiService&) = delete;
    AiService& operator=(const AiService&) = delete;

    const std::shared_ptr<ai::AiClient>& client() const { return m_client; }
    const ai::AssistantRunner& runner() const { return *m_runner; }
    const std::shared_ptr<ai::SubscriptionRunner>& plans() const { return m_plans; }
    const std::filesystem::path& dataDir() const { return m_dataDir; }

    // The organisation's side, read when each request is built; none outside an organisation.
    std::function<std::shared_ptr<AssistantTeam>()> teamServices = [] { return std::shared_ptr<AssistantTeam>(); };
    // Asks the person to confirm a use the organisation wants confirmed; none answers no.
    Ask teamAsk;

    // The configuration: a private copy. Any thread.
    ai::ProviderConfigPtr load() const;
    ai::ProviderConfigPtr loadNow() const;
    // Straight to the vault; VaultNotOpen without one, or the vault's save error (the settings
    // value is then put back as it was).
    void save(const ai::ProviderConfig& config);
    // Appended with the service's clock; nothing without a vault.
    void record(const ai::UsageRecord& record);
    double spentThisMonth() const;
    double spentThisMonthNow() const { return spentThisMonth(); }
    std::vector<ai::UsageSummaryRow> summary() const;

    static std::string systemPrompt(const ai::AssistantContext& context);
    // The system prompt (its screen redacted), the last 20 messages, the question.
    static std::vector<ai::ChatMessage> messages(const std::vector<ai::ChatMessage>& history, const std::string& question,
                                                 const ai::AssistantContext& context);
    static ai::AssistantRequest request(const std::vector<ai::ChatMessage>& history, const std::string& question,
                                        const ai::AssistantContext& context, ai::AiToolList tools,
                                        ai::ContextSource noToolsContext, ai::AiSlot slot);
    ai::Channel<ai::AssistantEvent> ask(const std::vector<ai::ChatMessage>& history, const std::string& question,
                                        const ai::AssistantContext& context, ai::AiToolList tools,
                                        ai::ContextSource noToolsContext, ai::AiSlot slot) const;
    // Builds the request the same way `ask` does, without sending it.
    ai::AssistantRequest chatRequest(const std::vector<ai::ChatMessage>& history, const std::string& question,
                                     const ai::AssistantContext& context, ai::AiToolList tools,
                                     ai::ContextSource noToolsContext, ai::AiSlot slot) const;

    // The organisation's gate, or none outside a managed organisation.
    ai::ProviderGate teamProviderGate(const std::optional<std::string>& screen) const;

    // One short answer without tools; none when no model answered. Blocks.
    std::optional<std::string> complete(const std::string& system, const std::string& prompt, ai::AiSlot slot,
                                        const ai::CancelToken& cancel) const;
    // The prompt is made from the screen text the organisation lets through, redacted.
    std::optional<std::string> complete(const std::string& system, ai::AiSlot slot, const std::optional<std::string>& screen,
                                        const std::function<std::string(const std::optional<std::string>&)>& prompt,
                                        const ai::CancelToken& cancel) const;
    ai::AssistantRequest completeRequest(const std::string& system, ai::AiSlot slot, const std::optional<std::string>& screen,
                                         const std::function<std::string(const std::optional<std::string>&)>& prompt) const;

    using PhoneTurn = std::pair<std::string, std::string>;   // question, answer
    static ai::AssistantRequest phoneRequest(const std::vector<PhoneTurn>& history, const std::string& question,
                                             const std::string& providerId, ai::ProviderGate gate);
    // Only the given entry, and only when it is offered on the phone.
    ai::Channel<ai::AssistantEvent> askFromPhone(const std::vector<PhoneTurn>& history, const std::string& question,
                                                 const std::string& providerId) const;
    ai::AssistantRequest phoneAsk(const std::vector<PhoneTurn>& history, const std::string& question,
                                  const std::string& providerId) const;
    bool hasModel(ai::AiSlot slot) const;

private:
    struct Private {};

public:
    AiService(Private, AppSession& session, std::shared_ptr<ai::AiClient> client, Clock now, std::filesystem::path dataDir);

private:
    // The configuration text of the vault (main thread); none without a vault or a value.
    std::optional<std::string> vaultConfigText() const;
    ai::ProviderConfigPtr cachedCopy() const;
    // This month's usage entries, on the main thread.
    std::vector<vault::UsageEntry> monthEntries() const;
    // The context without its screen when the organisation keeps screen text from AI.
    ai::AssistantContext allowedContext(const ai::AssistantContext& context) const;
    bool screenKept() const;

    AppSession& m_session;
    std::shared_ptr<ai::AiClient> m_client;
    Clock m_now;
    std::filesystem::path m_dataDir;
    std::shared_ptr<ai::SubscriptionRunner> m_plans;
    std::shared_ptr<const ai::AssistantRunner> m_runner;

    // Guards m_cached; never held while waiting for the main thread or the vault.
    mutable std::mutex m_lock;
    mutable std::optional<std::string> m_cached;   // the configuration's JSON text
};

} // namespace ostrel::core
