#pragma once
// How an AI tool's arguments are read, the same for every tool: a text counts only when it is
// a JSON string, a flag only when it is a JSON boolean, and a whole number is an integer as is,
// a finite fraction below 9e18 truncated toward zero, anything else 0.

#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::ControlArgs {

inline std::optional<std::string> text(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSON* value = args.find(key);
    return value && value->isString() ? std::optional(*value->stringPointer()) : std::nullopt;
}

inline bool flag(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSON* value = args.find(key);
    return value && value->kind() == ai::JSON::Kind::Bool && value->isTrue();
}

inline int64_t whole(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSON* value = args.find(key);
    if (!value)
        return 0;
    if (const auto integer = value->intCase())
        return *integer;
    if (const auto real = value->doubleCase(); real && std::isfinite(*real) && std::fabs(*real) < 9e18)
        return static_cast<int64_t>(*real);
    return 0;
}

// The audit search's reading, shared by its two callers: a text trimmed of blanks and line
// breaks, absent when nothing is left; a number as is, or a string of decimal digits with an
// optional "+", blanks and tabs around, else 0.
inline std::optional<std::string> trimmedText(const ai::JSONObject& args, std::string_view key)
{
    const std::string* text = args[key].stringPointer();
    if (!text)
        return std::nullopt;
    std::string trimmed = platform::Text::trimWhitespaceAndNewlines(*text);
    return trimmed.empty() ? std::nullopt : std::optional(std::move(trimmed));
}

inline int64_t number(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSONView value = args[key];
    if (const std::string* text = value.stringPointer()) {
        std::string_view digits = *text;
        const size_t first = digits.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return 0;
        digits = digits.substr(first, digits.find_last_not_of(" \t") - first + 1);
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        int64_t out = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return error == std::errc() && end == digits.data() + digits.size() ? out : 0;
    }
    return value.longValue();
}

} // namespace ostrel::core::ControlArgs
