#pragma once
// The built-in table of service marks: one path text in a 24 × 24 canvas and the brand colour
// per service id. Built once, on first use, and never changed; other parts ask it whether a
// service has a mark at all. Qt-free.

#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::app {

struct BrandIcon {
    std::string path;   // filled with the non-zero rule
    std::string hex;    // six upper-case hexadecimal digits, no "#"
};

namespace BrandIcons {
    // A service without artwork is absent and shows its initials.
    const std::unordered_map<std::string, BrandIcon>& icons();
    // Nothing for an id the table lacks.
    const BrandIcon* find(std::string_view id);
} // namespace BrandIcons

} // namespace ostrel::app
