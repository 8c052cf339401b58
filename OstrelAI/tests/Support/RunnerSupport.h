#pragma once
// Pieces of the assistant runner's tests: OpenAI-style answers for the loopback provider
// server's scripts (whole, streamed, failing), configured entries that passed their test, a
// scripted plan runner, simple tools, and readable printing of events.

#include "OstrelAI/Assistant/AssistantRunner.h"
#include "OstrelAI/Providers/ProviderConfig.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>

namespace ostrel::ai::testing {

using testsupport::ProviderFixture;

inline std::string usageJson(int64_t in, int64_t out, std::optional<double> cost)
{
    JSONObject usage{{"prompt_tokens", in}, {"completion_tokens", out}};
    if (cost)
        usage.set("cost", JSON(*cost));
    return JSON(std::move(usage)).text();
}

inline JSON callsJson(const std::vector<ToolCall>& calls)
{
    JSON::Array out;
    for (const auto& call : calls)
        out.push_back(JSON{{"id", call.id}, {"type", "function"},
                           {"function", JSON{{"name", call.name}, {"arguments", JSON(call.args).text()}}}});
    return JSON(std::move(out));
}

// A whole OpenAI-style answer.
inline ProviderFixture oaiAnswer(const std::string& text, std::vector<ToolCall> calls = {}, int64_t in = 10, int64_t out = 5,
                                 std::optional<double> cost = std::nullopt)
{
    JSONObject message{{"role", "assistant"}, {"content", text}};
    if (!calls.empty())
        message.set("tool_calls", callsJson(calls));
    return ProviderFixture::json(200, R"({"choices":[{"message":)" + JSON(std::move(message)).text() + R"(}],"usage":)" +
                                          usageJson(in, out, cost) + "}");
}

// A streamed answer: the text in the given pieces, then the calls, then the usage.
inline ProviderFixture oaiStream(const std::vector<std::string>& pieces, std::vector<ToolCall> calls = {}, int64_t in = 10,
                                 int64_t out = 5)
{
    ProviderFixture fixture;
    fixture.headers = {{"Content-Type", "text/event-stream"}};
    for (const auto& piece : pieces)
        fixture.body.push_back({{}, "data: " + JSON{{"choices", JSON::array({JSON{{"delta", JSON{{"content", piece}}}}})}}.text() +
                                        "\n\n"});
    JSON::Array deltas;
    for (size_t i = 0; i < calls.size(); ++i)
        fixture.body.push_back(
            {{}, "data: " + JSON{{"choices", JSON::array({JSON{{"delta", JSON{{"tool_calls", JSON::array({JSON{
                                  {"index", static_cast<int64_t>(i)}, {"id", calls[i].id},
                                  {"function", JSON{{"name", calls[i].name}, {"arguments", JSON(calls[i].args).text()}}}}})}}}}})}}
                                  .text() + "\n\n"});
    fixture.body.push_back({{}, R"(data: {"choices":[],"usage":)" + usageJson(in, out, std::nullopt) + "}\n\ndata: [DONE]\n\n"});
    return fixture;
}

inline ProviderFixture oaiError(int status, const std::string& message)
{
    return ProviderFixture::json(status, JSON{{"error", JSON{{"message", message}}}}.text());
}

// An OpenAI entry on the server's path "/<id>/v1", tested and passed, priced at 1 and 2 dollars
// per million tokens.
inline ProviderEntryPtr passedEntry(const std::string& id, const std::string& label, const std::string& baseUrl,
                                    std::string kind = "openai", bool tools = true)
{
    auto entry = std::make_shared<ProviderEntry>();
    entry->id = id;
    entry->kind = std::move(kind);
    entry->label = label;
    entry->model = "model-" + id;
    entry->baseUrl = baseUrl;
    entry->fields = {{"apiKey", "sk-" + id + "-secret-key"}};
    entry->priceIn = 1;
    entry->priceOut = 2;
    entry->tested = TestResult{1, true, tools, "Answered", std::nullopt};
    return entry;
}

class FakeTool : public AiTool {
public:
    using Body = std::function<std::string(const JSONObject&, const CancelToken&)>;
    FakeTool(std::string name, Body body, std::string label = {})
        : m_name(std::move(name)), m_body(std::move(body)), m_label(std::move(label))
    {
    }
    std::string name() const override { return m_name; }
    std::string description() const override { return "Test tool " + m_name + "."; }
    JSONObject parameters() const override { return JSONObject{{"type", "object"}}; }
    std::string invoke(const JSONObject& args, const CancelToken& cancel) override
    {
        ++calls;
        return m_body(args, cancel);
    }
    std::string label() const override { return m_label.empty() ? AiTool::label() : m_label; }
    std::atomic<int> calls{0};

private:
    std::string m_name;
    Body m_body;
    std::string m_label;
};

inline std::shared_ptr<FakeTool> echoTool(const std::string& name, const std::string& output, std::string label = {})
{
    return std::make_shared<FakeTool>(name, [output](const JSONObject&, const CancelToken&) { return output; }, std::move(label));
}

// A plan runner answering from a script, recording what it was asked.
class ScriptedPlans : public SubscriptionRunner {
public:
    struct Call {
        std::string kind;
        std::vector<ChatMessage> messages;
        std::optional<double> timeout;
        std::optional<bool> tools;       // absent: the first run was called
    };
    std::deque<CliAnswer> answers;
    CliStatus state{true, true, "Signed in", false, 0};
    std::optional<AiError> failure;

    using SubscriptionRunner::run;
    CliAnswer run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, std::optional<double> timeout,
                  const CancelToken&) override
    {
        return next({entry.kind, messages, timeout, std::nullopt});
    }
    CliAnswer run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, std::optional<double> timeout,
                  bool tools, const CancelToken&) override
    {
        return next({entry.kind, messages, timeout, tools});
    }
    CliStatus status(const std::string&, const CancelToken&) override { return state; }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    CliAnswer next(Call call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        if (failure)
            throw *failure;
        if (answers.empty())
            throw AiError("The plan script has no more answers", AiErrorKind::Unavailable);
        CliAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    mutable std::mutex m_mutex;    // guards m_calls and answers
    std::vector<Call> m_calls;
};

inline std::vector<AssistantEvent> eventsOf(Channel<AssistantEvent> stream)
{
    std::vector<AssistantEvent> out;
    while (auto event = stream.next())
        out.push_back(std::move(*event));
    return out;
}

// Each call is 2.34 seconds after the one before: every attempt lasts 2.34 seconds.
inline AssistantRunner::Clocks steppingClocks()
{
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    return {[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)); },
            [ticks] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(2340 * ticks->fetch_add(1))); }};
}

} // namespace ostrel::ai::testing

namespace ostrel::ai {

inline std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& list)
{
    out << "[";
    for (size_t i = 0; i < list.size(); ++i)
        out << (i ? ", " : "") << '"' << list[i] << '"';
    return out << "]";
}

inline void PrintTo(const AssistantEvent& event, std::ostream* out)
{
    *out << typeName(event) << "(";
    std::visit(
        [out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ModelEvent>)
                *out << e.providerId << ", " << e.label << ", " << e.model;
            else if constexpr (std::is_same_v<T, TextEvent>)
                *out << '"' << e.text << '"';
            else if constexpr (std::is_same_v<T, ToolEvent>)
                *out << e.name << ", " << e.label << ", " << JSON(e.args).text();
            else if constexpr (std::is_same_v<T, FallbackEvent>)
                *out << e.label << ", \"" << e.reason << "\", " << toString(e.kind);
            else if constexpr (std::is_same_v<T, AnswerEvent>)
                *out << '"' << e.text << "\", meta{" << e.meta.providerId << ", " << e.meta.provider << ", " << e.meta.kind
                     << ", " << e.meta.model << ", tools " << e.meta.tools << ", notes " << e.meta.notes << ", $"
                     << e.meta.costUsd << ", " << e.meta.seconds << "s}";
            else
                *out << '"' << e.message << "\", " << e.notes;
        },
        event);
    *out << ")";
}

} // namespace ostrel::ai
