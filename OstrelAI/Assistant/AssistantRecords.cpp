#include "OstrelAI/Assistant/AssistantRecords.h"

namespace ostrel::ai {

std::string_view typeName(const AssistantEvent& event)
{
    static constexpr std::string_view Names[] = {"model", "text", "tool", "fallback", "answer", "error"};
    static_assert(std::size(Names) == std::variant_size_v<AssistantEvent>);
    return Names[event.index()];
}

} // namespace ostrel::ai
