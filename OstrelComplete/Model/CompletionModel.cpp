#include "OstrelComplete/Model/CompletionModel.h"

#include <fmt/format.h>

namespace ostrel::complete {

std::string TextSpan::toString() const { return fmt::format("[{}, {})", start, end); }

const CompletionResult& CompletionResult::empty()
{
    static const CompletionResult instance;
    return instance;
}

} // namespace ostrel::complete
