#pragma once
// Text comparison as the data model defines it: canonically equivalent texts are equal (a
// precomposed letter equals the letter with a combining mark), and keys may also be matched
// without regard to case. ASCII texts, nearly all keys, never reach ICU.

#include <string_view>

namespace ostrel::data::detail {

bool isAscii(std::string_view text);
bool textEqual(std::string_view a, std::string_view b);
// Full Unicode case folding over the canonical (NFC) forms.
bool textEqualIgnoringCase(std::string_view a, std::string_view b);

} // namespace ostrel::data::detail
