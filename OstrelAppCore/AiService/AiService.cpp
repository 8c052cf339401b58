#include "OstrelAppCore/AiService/AiService.h"

#include "OstrelAppCore/AiService/MainThread.h"
#include "OstrelAI/Redactor.h"
#include "OstrelAI/Usage/Pricing.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <system_error>

namespace ostrel::core {

namespace {

using namespace ai;

constexpr size_t HistoryCut = 20;

// Hands the runner the service's store and sink while the service lives: the service owns the
// runner, and the runner holds this.
class Box : public ProviderStore, public UsageSink {
public:
    std::weak_ptr<AiService> owner;

    ProviderConfigPtr load() override
    {
        auto service = owner.lock();
        return service ? service->load() : std::make_shared<ProviderConfig>();
    }
    void save(const ProviderConfig& config) override
    {
        if (auto service = owner.lock())
            service->save(config);
    }
    void record(const UsageRecord& record) override
    {
        if (auto service = owner.lock())
            service->record(record);
    }
    double spentThisMonth() override
    {
        auto service = owner.lock();
        return service ? service->spentThisMonth() : 0;
    }
};

std::filesystem::path defaultDataDir(AppSession& session)
{
    return session.store().folder() / "ai";
}

void makePrivateFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
}

} // namespace

const std::string AiService::phoneSystemPrompt =
    "You are the assistant in Ostrel, a terminal and SSH client. The person sent this question from their phone, through "
    "Ostrel on their computer. You have no tools here: you can't see their terminal, files or hosts, and you can't run "
    "anything. Answer in plain text, briefly and to the point; when a command would help, show it for them to run "
    "themselves.";

AiService::AiService(Private, AppSession& session, std::shared_ptr<ai::AiClient> client, Clock now,
                     std::filesystem::path dataDir)
    : m_session(session), m_client(std::move(client)), m_now(std::move(now)), m_dataDir(std::move(dataDir))
{
}

std::shared_ptr<AiService> AiService::make(AppSession& session, std::optional<std::filesystem::path> dataDir,
                                           std::shared_ptr<ai::AiClient> client, bool searchPath, Clock now, PlanMaker plans)
{
    if (!client) {
        AiClientOptions options;
        options.referer = session.config().siteOrigin();
        client = AiClient::guarded(std::move(options));
    }
    if (!now)
        now = [] { return std::chrono::system_clock::now(); };
    const std::filesystem::path folder = dataDir.value_or(defaultDataDir(session));
    makePrivateFolder(folder);
    auto service = std::make_shared<AiService>(Private{}, session, std::move(client), std::move(now), folder);
    if (plans)
        service->m_plans = plans(PlanSetup{folder, searchPath, 600});
    auto box = std::make_shared<Box>();
    service->m_runner =
        std::make_shared<const AssistantRunner>(service->m_client, box, box, service->m_plans,
                                                AssistantRunner::Clocks{service->m_now, {}});
    box->owner = service;
    return service;
}

std::optional<std::string> AiService::vaultConfigText() const
{
    const auto& vault = m_session.vault();
    if (!vault)
        return std::nullopt;
    const auto gate = vault->lock();
    const auto& settings = vault->data()->settings;
    const auto found = settings.find(std::string(configKey));
    return found == settings.end() ? std::nullopt : std::optional(found->second);
}

ProviderConfigPtr AiService::cachedCopy() const
{
    std::optional<std::string> text;
    {
        std::lock_guard lock(m_lock);
        text = m_cached;
    }
    if (!text) {
        // Read once from the vault; a read without a vault caches the empty configuration.
        const std::string read = onMainThread([this] { return ProviderConfig::fromJson(vaultConfigText())->toJson(); });
        std::lock_guard lock(m_lock);
        if (!m_cached)
            m_cached = read;
        text = m_cached;
    }
    return ProviderConfig::fromJson(*text);
}

ProviderConfigPtr AiService::load() const
{
    return cachedCopy();
}

ProviderConfigPtr AiService::loadNow() const
{
    return cachedCopy();
}

void AiService::save(const ProviderConfig& config)
{
    const std::string text = ProviderConfig::fromJson(config.toJson())->toJson();
    onMainThread([&] {
        const auto& vault = m_session.vault();
        if (!vault)
            throw VaultNotOpen();
        std::optional<std::string> previous;
        {
            const auto gate = vault->lock();
            auto& settings = vault->data()->settings;
            if (const auto found = settings.find(std::string(configKey)); found != settings.end())
                previous = found->second;
            settings[std::string(configKey)] = text;
        }
        try {
            vault->save();
        } catch (...) {
            // What the person was told was not saved must not be saved by a later save.
            const auto gate = vault->lock();
            auto& settings = vault->data()->settings;
            if (previous)
                settings[std::string(configKey)] = *previous;
            else
                settings.erase(std::string(configKey));
            throw;
        }
    });
    std::lock_guard lock(m_lock);
    m_cached = text;
}

void AiService::record(const UsageRecord& record)
{
    const data::Timestamp at(data::Timestamp::Date(m_now().time_since_epoch()));
    onMainThread([&] {
        const auto& vault = m_session.vault();
        if (!vault)
            return;
        {
            const auto gate = vault->lock();
            auto& usage = vault->data()->aiUsage;
            usage.push_back(vault::UsageEntry{at, record.providerId, record.kind, record.model, record.tokensIn,
                                              record.tokensOut, record.costUsd, std::string(toString(record.source))});
            if (usage.size() > maxUsageEntries)
                usage.erase(usage.begin(), usage.begin() + static_cast<ptrdiff_t>(usage.size() - maxUsageEntries));
        }
        vault->saveSoon();
    });
}

std::vector<vault::UsageEntry> AiService::monthEntries() const
{
    const data::Timestamp start(data::Timestamp::Date(Pricing::monthStart(m_now()).time_since_epoch()));
    return onMainThread([&] {
        std::vector<vault::UsageEntry> out;
        const auto& vault = m_session.vault();
        if (!vault)
            return out;
        const auto gate = vault->lock();
        for (const auto& entry : vault->data()->aiUsage)
            if (entry.at.utcTicks() >= start.utcTicks())
                out.push_back(entry);
        return out;
    });
}

double AiService::spentThisMonth() const
{
    double sum = 0;
    for (const auto& entry : monthEntries())
        if (entry.source == "reported" || entry.source == "estimated")
            sum += entry.costUsd;
    return sum;
}

std::vector<UsageSummaryRow> AiService::summary() const
{
    // Grouped by kind, model and the stored source text; the entry id is no part of the key.
    std::vector<UsageSummaryRow> rows;
    std::vector<std::string> sources;
    for (const auto& entry : monthEntries()) {
        size_t at = 0;
        while (at < rows.size() && !(rows[at].kind == entry.kind && rows[at].model == entry.model && sources[at] == entry.source))
            ++at;
        if (at == rows.size()) {
            const std::string lower = platform::Text::asciiLowercased(entry.source);
            rows.push_back({"", entry.kind, entry.model, parseCostSource(lower).value_or(CostSource::None), 0, 0, 0, 0});
            sources.push_back(entry.source);
        }
        rows[at].calls += 1;
        rows[at].tokensIn += entry.tokensIn;
        rows[at].tokensOut += entry.tokensOut;
        rows[at].costUsd += entry.costUsd;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const UsageSummaryRow& a, const UsageSummaryRow& b) {
        if (a.costUsd != b.costUsd)
            return a.costUsd > b.costUsd;
        return a.calls > b.calls;
    });
    return rows;
}

std::string AiService::systemPrompt(const AssistantContext& context)
{
    return AssistantPrompt::build(context);
}

std::vector<ChatMessage> AiService::messages(const std::vector<ChatMessage>& history, const std::string& question,
                                             const AssistantContext& context)
{
    AssistantContext shown = context;
    if (shown.screen)
        shown.screen = Redactor::redact(*shown.screen);
    std::vector<ChatMessage> out = {ChatMessage::system(AssistantPrompt::build(shown))};
    const size_t from = history.size() > HistoryCut ? history.size() - HistoryCut : 0;
    out.insert(out.end(), history.begin() + static_cast<ptrdiff_t>(from), history.end());
    out.push_back(ChatMessage::user(question));
    return out;
}

AssistantRequest AiService::request(const std::vector<ChatMessage>& history, const std::string& question,
                                    const AssistantContext& context, AiToolList tools, ContextSource noToolsContext,
                                    AiSlot slot)
{
    AssistantRequest out;
    out.messages = messages(history, question, context);
    out.slot = slot;
    if (!tools.empty())
        out.noToolsContext = std::move(noToolsContext);
    out.tools = std::move(tools);
    out.maxRounds = AssistantRunner::defaultMaxRounds;
    out.stream = true;
    return out;
}

bool AiService::screenKept() const
{
    const auto team = teamServices ? teamServices() : nullptr;
    return team && team->isManaged() && !team->screenAllowed();
}

AssistantContext AiService::allowedContext(const AssistantContext& context) const
{
    AssistantContext copy = context;
    if (copy.screen && screenKept())
        copy.screen.reset();
    return copy;
}

AssistantRequest AiService::chatRequest(const std::vector<ChatMessage>& history, const std::string& question,
                                        const AssistantContext& context, AiToolList tools, ContextSource noToolsContext,
                                        AiSlot slot) const
{
    const AssistantContext allowed = allowedContext(context);
    AssistantRequest out = request(history, question, allowed, std::move(tools), std::move(noToolsContext), slot);
    out.providerGate = teamProviderGate(allowed.screen);
    return out;
}

Channel<AssistantEvent> AiService::ask(const std::vector<ChatMessage>& history, const std::string& question,
                                       const AssistantContext& context, AiToolList tools, ContextSource noToolsContext,
                                       AiSlot slot) const
{
    return m_runner->ask(chatRequest(history, question, context, std::move(tools), std::move(noToolsContext), slot));
}

ProviderGate AiService::teamProviderGate(const std::optional<std::string>& screen) const
{
    auto team = teamServices ? teamServices() : nullptr;
    if (!team || !team->isManaged())
        return nullptr;
    const bool sendsScreen = screen.has_value();
    const auto bytes = static_cast<int64_t>(screen ? screen->size() : 0);
    Ask ask = teamAsk ? teamAsk : Ask([](const std::string&, const std::string&) { return false; });
    return [team, sendsScreen, bytes, ask](const ProviderEntry& entry, const CancelToken&) {
        return team->providerGate(entry, sendsScreen, bytes, ask);
    };
}

AssistantRequest AiService::completeRequest(const std::string& system, AiSlot slot, const std::optional<std::string>& screen,
                                            const std::function<std::string(const std::optional<std::string>&)>& prompt) const
{
    std::optional<std::string> given;
    std::optional<std::string> gated;
    if (screen && !screenKept()) {
        given = Redactor::redact(*screen);
        gated = screen;
    }
    AssistantRequest out;
    out.messages = {ChatMessage::system(system), ChatMessage::user(Redactor::redact(prompt(given)))};
    out.slot = slot;
    out.maxRounds = 1;
    out.stream = false;
    out.providerGate = teamProviderGate(gated);
    return out;
}

std::optional<std::string> AiService::complete(const std::string& system, const std::string& prompt, AiSlot slot,
                                               const CancelToken& cancel) const
{
    AssistantRequest out;
    out.messages = {ChatMessage::system(system), ChatMessage::user(Redactor::redact(prompt))};
    out.slot = slot;
    out.maxRounds = 1;
    out.stream = false;
    out.providerGate = teamProviderGate(std::nullopt);
    const AssistantAnswer answer = m_runner->answer(std::move(out), cancel);
    return answer.ok ? std::optional(answer.text) : std::nullopt;
}

std::optional<std::string> AiService::complete(const std::string& system, AiSlot slot, const std::optional<std::string>& screen,
                                               const std::function<std::string(const std::optional<std::string>&)>& prompt,
                                               const CancelToken& cancel) const
{
    const AssistantAnswer answer = m_runner->answer(completeRequest(system, slot, screen, prompt), cancel);
    return answer.ok ? std::optional(answer.text) : std::nullopt;
}

AssistantRequest AiService::phoneRequest(const std::vector<PhoneTurn>& history, const std::string& question,
                                         const std::string& providerId, ProviderGate gate)
{
    AssistantRequest out;
    out.messages = {ChatMessage::system(phoneSystemPrompt)};
    const size_t from = history.size() > HistoryCut ? history.size() - HistoryCut : 0;
    for (size_t i = from; i < history.size(); ++i) {
        out.messages.push_back(ChatMessage::user(history[i].first));
        out.messages.push_back(ChatMessage::assistant(history[i].second));
    }
    out.messages.push_back(ChatMessage::user(question));
    out.slot = AiSlot::Chat;
    out.maxRounds = AssistantRunner::defaultMaxRounds;
    out.stream = true;
    out.providerGate = std::move(gate);
    out.onlyProvider = providerId;
    out.noTools = true;
    return out;
}

AssistantRequest AiService::phoneAsk(const std::vector<PhoneTurn>& history, const std::string& question,
                                     const std::string& providerId) const
{
    // The id comes from the phone: an entry the person did not offer there is refused first.
    ProviderGate team = teamProviderGate(std::nullopt);
    ProviderGate gate = [team](const ProviderEntry& entry, const CancelToken& cancel) -> std::optional<std::string> {
        if (!entry.phoneAllowed)
            return std::string("This model isn't offered on the phone.");
        return team ? team(entry, cancel) : std::nullopt;
    };
    return phoneRequest(history, question, providerId, std::move(gate));
}

Channel<AssistantEvent> AiService::askFromPhone(const std::vector<PhoneTurn>& history, const std::string& question,
                                                const std::string& providerId) const
{
    return m_runner->ask(phoneAsk(history, question, providerId));
}

bool AiService::hasModel(AiSlot slot) const
{
    return !load()->candidates(slot).empty();
}

} // namespace ostrel::core
