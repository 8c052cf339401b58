#pragma once
// Takes secrets out of text before it reaches a model, a phone, a log or a report: one fixed,
// ordered table of rules (private-key blocks, vendor keys and tokens, bearer credentials,
// secret-looking key and value pairs, passwords in URLs), each replacing all of its matches
// before the next rule runs. Pure functions, safe from any thread; the table is built once.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

namespace Redactor {
    // Every rule applied in table order. Empty text gives empty text.
    std::string redact(std::string_view text);
    // Each non-empty literal replaced by "[removed]" (exact, case-sensitive), then the rules.
    std::string redact(std::string_view text, std::span<const std::string> alsoRemove);

    inline constexpr std::string_view RemovedMarker = "[removed]";
} // namespace Redactor

} // namespace ostrel::ai
