#pragma once
// Text read from a file as UTF-8, each invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends). Valid text comes back unchanged.

#include <string>

namespace ostrel::vault {

std::string repairedUtf8(std::string text);

} // namespace ostrel::vault
