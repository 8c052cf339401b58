#pragma once
// The one way team data is masked before it leaves this computer: a text, or every string in
// a JSON payload, goes through the redactor with the secrets the caller knows; and a terminal
// prompt that asks for a secret is recognised, so what is typed after it stays out of a
// recording. Stateless; any thread.

#include "OstrelData/JSONValue.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::platform {
class Regex;
}

namespace ostrel::core {

namespace TeamMask {
    inline constexpr std::string_view withheld = "[text withheld: it could not be checked for secrets]";

    // Empty for an absent or empty text, else the redactor's text with `alsoRemove` removed first.
    std::string mask(const std::optional<std::string>& text, std::span<const std::string> alsoRemove);
    std::string mask(std::string_view text, std::span<const std::string> alsoRemove);
    std::string mask(const std::string& text, std::span<const std::string> alsoRemove);
    // The same shape with every string masked; keys, numbers, booleans and nulls unchanged.
    data::JSONValue maskTree(const data::JSONValue& value, std::span<const std::string> alsoRemove);
    // A password, passphrase, PIN, code or token question at the end of the text.
    bool isSecretPrompt(std::string_view text);
    const platform::Regex& secretPrompt();
} // namespace TeamMask

} // namespace ostrel::core
