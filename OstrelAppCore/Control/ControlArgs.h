#pragma once
// How an AI tool's arguments are read, the same for every tool: a text counts only when it is
// a JSON string, a flag only when it is a JSON boolean, and a whole number is an integer as is,
// a finite fraction below 9e18 truncated toward zero, anything else 0.

#include "OstrelAI/Json/JSON.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::ControlArgs {

inline std::optional<std::string> text(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSON* value = args.find(key);
    return value && value->isString() ? std::optional(*value->stringValue()) : std::nullopt;
}

inline bool flag(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSON* value = args.find(key);
    return value && value->kind() == ai::JSON::Kind::Bool && value->boolValue();
}

inline int64_t whole(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSON* value = args.find(key);
    if (!value)
        return 0;
    if (const auto integer = value->intValue())
        return *integer;
    if (const auto real = value->doubleValue(); real && std::isfinite(*real) && std::fabs(*real) < 9e18)
        return static_cast<int64_t>(*real);
    return 0;
}

} // namespace ostrel::core::ControlArgs
