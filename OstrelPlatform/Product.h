#pragma once
// The product's own identity, in one place: its name and the identifier that names its
// instance lock and hand-over channel. Its web site is configuration (SupabaseConfig::site).

#include <string_view>

namespace ostrel::product {

inline constexpr std::string_view name = "Ostrel";
// The application identifier (reverse domain), as a desktop entry names it.
inline constexpr std::string_view applicationId = "app.ostrel.Ostrel";

} // namespace ostrel::product
