#include "OstrelPhoneControl/PhoneValues.h"

#include <algorithm>

namespace ostrel::phonecontrol {

using data::JSONValue;

const std::vector<std::string> PhonePrompt::allChoices = {"allow", "allow_hour", "allow_session", "deny"};
const std::vector<std::string> PhonePrompt::yesNo = {"allow", "deny"};

const JSONValue* memberOf(const PhoneMessage& message, std::string_view key)
{
    for (auto it = message.members.rbegin(); it != message.members.rend(); ++it)
        if (it->key == key)
            return &it->value;
    return nullptr;
}

std::vector<std::string> PhonePrompt::effectiveChoices() const
{
    if (destructive || kind == kindDelete)
        return yesNo;
    return choices ? *choices : allChoices;
}

std::string_view toString(AnswerScope scope)
{
    switch (scope) {
    case AnswerScope::hour: return "hour";
    case AnswerScope::session: return "session";
    case AnswerScope::once: break;
    }
    return "once";
}

std::optional<AnswerScope> parseAnswerScope(std::string_view text)
{
    for (const auto scope : {AnswerScope::once, AnswerScope::hour, AnswerScope::session})
        if (text == toString(scope))
            return scope;
    return std::nullopt;
}

PhoneAnswer PhoneAnswer::expired(std::string pairName)
{
    return PhoneAnswer{false, AnswerScope::once, std::nullopt, std::move(pairName)};
}

PhoneAnswerOutcome::PhoneAnswerOutcome(const PhoneAnswer& answer) : allow(answer.allow)
{
    if (answer.allow && answer.scope == AnswerScope::hour)
        remember = Remember::hour;
    else if (answer.allow && answer.scope == AnswerScope::session)
        remember = Remember::session;
    if (answer.note)
        resultText = (answer.allow ? "The person allowed this and added: " : "The person did not allow this. They said: ")
                     + *answer.note;
}

std::optional<std::string> Inbound::str(std::string_view key) const
{
    const JSONValue* value = memberOf(body, key);
    if (!value || value->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return value->stringValue();
}

} // namespace ostrel::phonecontrol
