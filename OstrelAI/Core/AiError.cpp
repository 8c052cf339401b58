#include "OstrelAI/Core/AiError.h"

namespace ostrel::ai {

namespace {
constexpr AiErrorKind Kinds[] = {AiErrorKind::Unavailable, AiErrorKind::Auth, AiErrorKind::Limit,
                                 AiErrorKind::Config, AiErrorKind::Bad};
} // namespace

std::string_view toString(AiErrorKind kind)
{
    switch (kind) {
    case AiErrorKind::Unavailable:
        return "unavailable";
    case AiErrorKind::Auth:
        return "auth";
    case AiErrorKind::Limit:
        return "limit";
    case AiErrorKind::Config:
        return "config";
    case AiErrorKind::Bad:
        return "bad";
    }
    return "bad";
}

std::optional<AiErrorKind> parseAiErrorKind(std::string_view text)
{
    for (const AiErrorKind kind : Kinds)
        if (toString(kind) == text)
            return kind;
    return std::nullopt;
}

} // namespace ostrel::ai
