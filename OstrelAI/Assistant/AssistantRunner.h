#pragma once
// Answers one assistant request from start to end: reads the stored configuration, takes the
// slot's models in order, applies the caller's provider gate and the monthly cap, and tries one
// model after another until one answers, reporting what happens as a stream of events. One
// attempt (the plan path, or the API path with its tool rounds) is answerWith; the provider test
// (probe and test) lives here too. The runner keeps no state between runs: any number of runs
// may share it, each in its own task.

#include "OstrelAI/Assistant/AssistantRecords.h"
#include "OstrelAI/Client/AiClient.h"
#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Usage/Pricing.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::ai {

class AssistantRunner {
public:
    static constexpr int64_t defaultMaxRounds = DefaultMaxRounds;
    // The most an answer's text may hold, in user-perceived characters over all its rounds: the
    // rest is not read, and the answer ends with cutSentence().
    static constexpr size_t maxAnswerCharacters = 100000;
    static std::string cutSentence();
    // The most tool calls one round runs; the rest are answered as not run.
    static constexpr size_t maxCallsPerRound = 16;

    // The clocks: the wall clock stamps usage records and test results, the steady one times
    // an answer. Tests give their own.
    struct Clocks {
        std::function<std::chrono::system_clock::time_point()> wall;
        std::function<std::chrono::steady_clock::time_point()> steady;
    };

    AssistantRunner(std::shared_ptr<AiClient> client, std::shared_ptr<ProviderStore> store, std::shared_ptr<UsageSink> usage,
                    std::shared_ptr<SubscriptionRunner> subscriptions, Clocks clocks = {});

    // The run's events in order; it runs in its own task, which ends when the consumer lets go.
    Channel<AssistantEvent> ask(AssistantRequest request) const;
    // The run's one answer: its answer or error event (the last one wins), else "No answer.".
    AssistantAnswer answer(AssistantRequest request, const CancelToken& cancel) const;

    // The provider test of one stored entry; the result is stored only when the entry is still
    // the same model when the test ends.
    TestResult test(const std::string& id, const CancelToken& cancel) const;
    // The test itself; provider failures become a failed result, other errors pass.
    TestResult probe(const ProviderEntry& entry, const CancelToken& cancel) const;

    struct Attempt {
        std::string text;
        double costUsd = 0;
    };
    // One model's attempt at the request; `usedTools` gains the name of each tool run.
    Attempt answerWith(const ProviderEntry& entry, const AssistantRequest& request, const Emit<AssistantEvent>& sink,
                       std::vector<std::string>& usedTools, const CancelToken& cancel) const;
    // The request's no-tools context, redacted, written into the first system message.
    static void addNoToolsContext(std::vector<ChatMessage>& messages, const AssistantRequest& request,
                                  const CancelToken& cancel);

    const std::shared_ptr<AiClient>& client() const { return m_core->client; }

private:
    struct Core {
        std::shared_ptr<AiClient> client;
        std::shared_ptr<ProviderStore> store;
        std::shared_ptr<UsageSink> usage;
        std::shared_ptr<SubscriptionRunner> subscriptions;
        Clocks clocks;
    };
    explicit AssistantRunner(std::shared_ptr<const Core> core) : m_core(std::move(core)) {}
    void run(const AssistantRequest& request, const Emit<AssistantEvent>& sink, const CancelToken& cancel) const;
    Attempt planAnswer(const ProviderEntry& entry, const AssistantRequest& request, const Emit<AssistantEvent>& sink,
                       std::vector<std::string>& usedTools, const CancelToken& cancel) const;
    Attempt apiAnswer(const ProviderEntry& entry, const AssistantRequest& request, const Emit<AssistantEvent>& sink,
                      std::vector<std::string>& usedTools, const CancelToken& cancel) const;
    double recordCall(const ProviderEntry& entry, const AssistantRequest& request, const Usage& usage,
                      std::optional<double> reported) const;

    // Shared with every run in flight, so a run outlives nothing it needs.
    std::shared_ptr<const Core> m_core;
};

} // namespace ostrel::ai
