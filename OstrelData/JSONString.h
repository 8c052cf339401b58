#pragma once
// The one string literal every hand-built JSON text writes: the quotation mark and the
// backslash escaped, backspace, form feed, LF, CR and tab by letter, the other control
// characters as \u00xx, everything else as itself. Text made in code may hold ill-formed UTF-8;
// each maximal ill-formed subpart is written as U+FFFD (the rule of OstrelPlatform/Utf8.h), so
// what is written is always well-formed and any JSON reader takes it.

#include <string>
#include <string_view>

namespace ostrel::data {

void appendJSONString(std::string& out, std::string_view text);
std::string quotedJSON(std::string_view text);

} // namespace ostrel::data
