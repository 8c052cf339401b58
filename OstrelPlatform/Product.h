#pragma once
// The product's own identity, in one place: its name, its web site and the identifier that
// names its instance lock and hand-over channel.

#include <string_view>

namespace ostrel::product {

inline constexpr std::string_view name = "Ostrel";
// The product's web site, for help pages, release manifests and sign-in pages.
inline constexpr std::string_view website = "https://ostrel.app";
// The application identifier (reverse domain), as a desktop entry names it.
inline constexpr std::string_view applicationId = "app.ostrel.Ostrel";

} // namespace ostrel::product
