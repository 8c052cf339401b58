#pragma once
// The one failure of the AI layer a person reads: a whole English sentence, shown unchanged,
// and a coarse kind callers act on (try another model, ask for a new key, say a limit was hit).

#include "OstrelPlatform/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {

enum class AiErrorKind { Unavailable, Auth, Limit, Config, Bad };

// "unavailable", "auth", "limit", "config", "bad".
std::string_view toString(AiErrorKind kind);
// Exactly one of those texts, case-sensitive.
std::optional<AiErrorKind> parseAiErrorKind(std::string_view text);

class AiError : public ostrel::Error {
public:
    AiError(std::string message, AiErrorKind kind) : Error(message), m_message(std::move(message)), m_kind(kind) {}

    const std::string& message() const { return m_message; }
    AiErrorKind kind() const { return m_kind; }
    std::string_view kindName() const { return toString(m_kind); }

    bool operator==(const AiError& other) const { return m_message == other.m_message && m_kind == other.m_kind; }

private:
    std::string m_message;
    AiErrorKind m_kind;
};

} // namespace ostrel::ai
