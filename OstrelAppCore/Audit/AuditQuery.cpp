#include "OstrelAppCore/Audit/AuditQuery.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

bool AuditQuery::has(const std::optional<std::string>& text)
{
    return text && !platform::Text::trimWhitespaceAndNewlines(*text).empty();
}

std::optional<std::string> AuditQuery::validate() const
{
    if (textMode == AuditTextMode::Regex && has(text)) {
        try {
            platform::Regex(platform::Text::trimWhitespaceAndNewlines(*text));
        } catch (const platform::RegexError& error) {
            return std::string("The search is not a valid regular expression: ") + error.what();
        }
    }
    if (dateFrom && dateTo && *dateTo < *dateFrom)
        return std::string("The first date is after the last date.");
    return std::nullopt;
}

} // namespace ostrel::core
