#pragma once
// The pages of the main window, drawn over the terminal area, and the side panels of a tab.

#include <cstdint>

namespace ostrel::app {

enum class Page : uint8_t { Home, Snippets, Accounts, Transfer, Scanner, People, Audit, Models, Settings };
enum class SidePanel : uint8_t { Files, Chat };

} // namespace ostrel::app
