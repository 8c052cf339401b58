#pragma once
// Takes secrets out of text before it reaches a model, a phone, a log or a report: one fixed,
// ordered table of rules (private-key blocks, vendor keys and tokens, bearer credentials,
// secret-looking key and value pairs, passwords in URLs), each replacing all of its matches
// before the next rule runs. Pure functions, safe from any thread; the table is built once.

#include <cstddef>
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

    // Every run of the text covered by pieces of PieceLength bytes that also occur in one of
    // the secrets becomes `mask`: a secret shown cut up (part of a row lost to a narrower
    // window, a line whose start scrolled away) leaks no piece that long. Lines of a secret
    // that are a PEM armour line, and pieces of one repeated byte, are not looked for.
    inline constexpr size_t PieceLength = 10;
    std::string maskPieces(std::string_view text, std::span<const std::string> secrets, std::string_view mask);
} // namespace Redactor

} // namespace ostrel::ai
