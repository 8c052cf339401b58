#pragma once
// The values the phone-control code passes around: an approval question for the phones, a
// phone's answer and what it means for the asking AI tool, the models offered to a phone, a
// phone's question for this computer's assistant, and a message as received. A message is a
// plain JSON object; its members are looked up by their exact key.

#include "OstrelData/JSONValue.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::phonecontrol {

using PhoneMessage = data::JSONObject;

// The value of the last member with exactly this key; nothing when there is none.
const data::JSONValue* memberOf(const PhoneMessage& message, std::string_view key);

struct PhonePrompt {
    static constexpr std::string_view kindAllow = "allow";
    static constexpr std::string_view kindDelete = "delete";
    static constexpr std::string_view kindTeam = "team";
    static constexpr std::string_view kindClaude = "claude";
    static constexpr std::string_view sourceMcp = "ostrel-mcp";
    static constexpr std::string_view sourceClaude = "claude-code";
    static const std::vector<std::string> allChoices;   // allow, allow_hour, allow_session, deny
    static const std::vector<std::string> yesNo;        // allow, deny

    std::string kind;
    std::string source;
    std::string title;
    std::string body;
    std::optional<std::string> tool;
    std::optional<std::string> target;
    std::optional<std::string> session;
    std::optional<std::vector<std::string>> choices;
    bool destructive = false;

    // A destructive or "delete" question never offers a remembered allowance.
    std::vector<std::string> effectiveChoices() const;

    friend bool operator==(const PhonePrompt&, const PhonePrompt&) = default;
};

enum class AnswerScope : uint8_t { once, hour, session };
std::string_view toString(AnswerScope scope);
std::optional<AnswerScope> parseAnswerScope(std::string_view text);

struct PhoneAnswer {
    bool allow = false;
    AnswerScope scope = AnswerScope::once;
    std::optional<std::string> note;
    std::string pairName;

    // What stands for a question that ran out: not allowed, once, no note.
    static PhoneAnswer expired(std::string pairName);

    friend bool operator==(const PhoneAnswer&, const PhoneAnswer&) = default;
};

struct PhoneAnswerOutcome {
    enum class Remember : uint8_t { none, hour, session };
    static constexpr std::chrono::seconds rememberHour{3600};

    bool allow = false;
    Remember remember = Remember::none;
    std::optional<std::string> resultText;

    PhoneAnswerOutcome(bool allow, Remember remember, std::optional<std::string> resultText)
        : allow(allow), remember(remember), resultText(std::move(resultText))
    {
    }
    explicit PhoneAnswerOutcome(const PhoneAnswer& answer);

    friend bool operator==(const PhoneAnswerOutcome&, const PhoneAnswerOutcome&) = default;
};

struct AskModel {
    std::string id;
    std::string label;
    std::string kind;   // "plan", "local" or "api"
    std::optional<std::string> note;

    friend bool operator==(const AskModel&, const AskModel&) = default;
};

struct AskRequest {
    std::string id;
    std::string chatId;
    std::string model;   // an AskModel id, or "auto"
    std::string text;
    bool isNew = false;  // the "new" member: start the conversation afresh

    friend bool operator==(const AskRequest&, const AskRequest&) = default;
};

struct Inbound {
    std::string type;
    std::string id;
    int64_t ts = 0;
    PhoneMessage body;   // the whole object as read, head members included

    // The named member when it is a string.
    std::optional<std::string> str(std::string_view key) const;
};

} // namespace ostrel::phonecontrol
