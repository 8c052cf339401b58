#pragma once
// Text rules the importers share: lines cut at every newline kind other programs' files may
// use, and Unicode's White_Space set for splitting fields.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions::importtext {

// Cut at LF, CR, CR LF (one break), VT, FF, U+0085, U+2028 and U+2029; empty lines kept.
std::vector<std::string_view> splitLines(std::string_view text);

bool isWhiteSpace(char32_t scalar);

// Fields separated by runs of White_Space; no empty field.
std::vector<std::string> splitFields(std::string_view text);

} // namespace ostrel::sessions::importtext
