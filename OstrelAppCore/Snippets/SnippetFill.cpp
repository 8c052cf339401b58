#include "OstrelAppCore/Snippets/SnippetFill.h"

#include "OstrelPlatform/Regex.h"

#include <set>

namespace ostrel::core {

namespace {

const platform::Regex& notation()
{
    static const platform::Regex pattern(R"(\{\{\s*([A-Za-z_][\w\-]*)\s*(?::([^}]*))?\}\})");
    return pattern;
}

std::string_view slice(std::string_view text, const platform::Regex::Range& range)
{
    return text.substr(range.offset, range.length);
}

} // namespace

std::vector<SnippetFill::Blank> SnippetFill::blanks(std::string_view text)
{
    std::vector<Blank> result;
    std::set<std::string, std::less<>> seen;
    for (const auto& match : notation().allMatches(text)) {
        const std::string name(slice(text, *match.groups[0]));
        if (!seen.insert(name).second)
            continue;
        const auto& value = match.groups.size() > 1 ? match.groups[1] : std::nullopt;
        result.push_back({name, value ? std::string(slice(text, *value)) : std::string()});
    }
    return result;
}

std::string SnippetFill::fill(std::string_view text, const std::map<std::string, std::string>& values)
{
    std::string out;
    size_t position = 0;
    for (const auto& match : notation().allMatches(text)) {
        out += text.substr(position, match.whole.offset - position);
        const auto found = values.find(std::string(slice(text, *match.groups[0])));
        if (found != values.end())
            out += found->second;
        position = match.whole.offset + match.whole.length;
    }
    out += text.substr(position);
    return out;
}

bool SnippetFill::needsReview(std::string_view filled)
{
    return filled.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace ostrel::core
