#include "OstrelAppCore/Completion/CompletionSupport.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::core {

bool CompletionSupport::rowShows(std::string_view row, std::string_view typed)
{
    constexpr size_t Tail = 24;
    if (typed.empty())
        return false;
    const size_t count = platform::Text::graphemeCount(typed);
    if (count > Tail)
        typed.remove_prefix(platform::Text::prefixGraphemes(typed, count - Tail).size());
    return row.find(typed) != std::string_view::npos;
}

} // namespace ostrel::core
