#include "OstrelAppCore/Team/TeamMask.h"

#include "OstrelAI/Redactor.h"
#include "OstrelPlatform/Regex.h"

namespace ostrel::core::TeamMask {

using data::JSONObject;
using data::JSONValue;

std::string mask(std::string_view text, std::span<const std::string> alsoRemove)
{
    if (text.empty())
        return {};
    return ai::Redactor::redact(text, alsoRemove);
}

std::string mask(const std::string& text, std::span<const std::string> alsoRemove)
{
    return mask(std::string_view(text), alsoRemove);
}

std::string mask(const std::optional<std::string>& text, std::span<const std::string> alsoRemove)
{
    return text ? mask(std::string_view(*text), alsoRemove) : std::string();
}

JSONValue maskTree(const JSONValue& value, std::span<const std::string> alsoRemove)
{
    switch (value.kind()) {
    case JSONValue::Kind::Object: {
        JSONObject masked;
        for (const auto& member : value.objectValue()->members)
            masked.set(member.key, maskTree(member.value, alsoRemove));
        return JSONValue(std::move(masked));
    }
    case JSONValue::Kind::Array: {
        JSONValue::Array masked;
        masked.reserve(value.arrayValue()->size());
        for (const JSONValue& element : *value.arrayValue())
            masked.push_back(maskTree(element, alsoRemove));
        return JSONValue(std::move(masked));
    }
    case JSONValue::Kind::String:
        return JSONValue(mask(*value.stringValue(), alsoRemove));
    default:
        return value;
    }
}

const platform::Regex& secretPrompt()
{
    static const platform::Regex expression(
        "(password|passphrase|passcode|pin|verification code|one-time code|token)[^\\n]{0,40}:\\s*$",
        platform::Regex::Option::CaseInsensitive);
    return expression;
}

bool isSecretPrompt(std::string_view text)
{
    try {
        return secretPrompt().contains(text);
    } catch (const platform::RegexError&) {
        // A prompt that could not be checked is taken for a secret one: what follows stays out.
        return true;
    }
}

} // namespace ostrel::core::TeamMask
