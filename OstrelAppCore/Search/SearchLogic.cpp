#include "OstrelAppCore/Search/SearchLogic.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>

namespace ostrel::core {

namespace {

constexpr std::array<std::string_view, 25> QuestionWords = {
    "what", "why",  "how",  "is",      "are",   "can",   "could", "should", "would",
    "does", "do",   "did",  "show",    "list",  "explain", "where", "which", "who",
    "when", "find", "tell", "write",   "give",  "make",  "help"};

constexpr std::string_view Dot = " \u00B7 ";

bool contains(std::string_view text, std::string_view query)
{
    return platform::Text::containsCaseInsensitive(text, query);
}

bool isWordScalar(char32_t c)
{
    return c == U'_' || platform::Unicode::isLetter(c)
        || platform::Unicode::category(c) == platform::Unicode::Category::decimalDigit;
}

} // namespace

bool SearchLogic::asking(std::string_view text)
{
    if (!text.empty() && text.back() == '?')
        return true;
    size_t pieces = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at)
            ++pieces;
        at = end + 1;
    }
    if (pieces > 4)
        return true;
    std::u32string word;
    for (char32_t c : platform::Unicode::scalars(text)) {
        if (!isWordScalar(c))
            break;
        word += c;
    }
    const std::string first = platform::Text::lowercased(platform::Unicode::utf8(word));
    return std::find(QuestionWords.begin(), QuestionWords.end(), first) != QuestionWords.end();
}

std::vector<SearchHit> SearchLogic::results(std::string_view text, const std::vector<SearchTab>& tabs,
                                            const std::vector<data::ClientRow>& clients,
                                            const std::vector<data::SnippetRow>& snippets, bool isAdmin)
{
    const std::string query = platform::Text::trimWhitespace(text);
    std::vector<SearchHit> hits;
    if (query.empty())
        return hits;

    const bool forced = query.front() == '?';
    const std::string question = forced ? platform::Text::trimWhitespace(std::string_view(query).substr(1)) : query;
    if (!forced) {
        for (const auto& tab : tabs)
            if (contains(tab.title, query))
                hits.push_back({SearchHit::Tab{tab.id}, tab.title, "Open tab"});

        size_t found = 0;
        for (const auto& client : clients) {
            if (found == maxClients)
                break;
            const std::string address = client.address();
            if (contains(client.name, query) || contains(address, query)) {
                hits.push_back({SearchHit::Client{client.id}, client.name, "Connect" + std::string(Dot) + address});
                ++found;
            }
        }

        found = 0;
        for (const auto& snippet : snippets) {
            if (found == maxSnippets)
                break;
            if (contains(snippet.name, query) || contains(snippet.body, query)) {
                hits.push_back({SearchHit::Snippet{snippet.id}, snippet.name, "Snippet" + std::string(Dot) + snippet.body});
                ++found;
            }
        }

        for (std::string_view action : actions) {
            if (action == "People" && !isAdmin)
                continue;
            if (contains(action, query))
                hits.push_back({SearchHit::Action{std::string(action)}, std::string(action), "Open"});
        }
    }

    if (!question.empty()) {
        SearchHit ask{SearchHit::Ask{question}, "Ask the assistant", question};
        if (!forced && !asking(question) && !hits.empty())
            hits.push_back(std::move(ask));
        else
            hits.insert(hits.begin(), std::move(ask));
    }
    return hits;
}

} // namespace ostrel::core
