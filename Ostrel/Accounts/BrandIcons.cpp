#include "Ostrel/Accounts/BrandIcons.h"

namespace ostrel::app {

const std::unordered_map<std::string, BrandIcon>& BrandIcons::icons()
{
    // The services' marks are their own artwork, which this build does not carry: each
    // service shows its initials until an entry with its path and colour is added here.
    static const std::unordered_map<std::string, BrandIcon> table;
    return table;
}

const BrandIcon* BrandIcons::find(std::string_view id)
{
    const auto& table = icons();
    const auto found = table.find(std::string(id));
    return found == table.end() ? nullptr : &found->second;
}

} // namespace ostrel::app
