#include "OstrelSessions/Import/HostPatternIndex.h"

#include "OstrelSessions/Import/ImportedClient.h"

#include <algorithm>
#include <optional>

namespace ostrel::sessions {

namespace {

// Pieces longer than these find no fewer patterns in a real config, and each alias probes every
// length that occurs: short pieces keep an alias's probes to a few dozen.
constexpr size_t MaxAnchoredPiece = 16;
constexpr size_t MaxRunPiece = 4;

bool isWildcard(char32_t c)
{
    return c == U'*' || c == U'?';
}

enum class Where : uint8_t { Start, End, Anywhere };

struct Piece {
    Where where;
    std::u32string_view text;
};

// The literal piece a wildcard pattern is found by, or nothing when it is wildcards alone.
std::optional<Piece> pieceOf(std::u32string_view pattern)
{
    const size_t firstWildcard = std::find_if(pattern.begin(), pattern.end(), isWildcard) - pattern.begin();
    const size_t afterLast = pattern.size() - (std::find_if(pattern.rbegin(), pattern.rend(), isWildcard) - pattern.rbegin());
    const std::u32string_view start = pattern.substr(0, std::min(firstWildcard, MaxAnchoredPiece));
    const size_t endLength = std::min(pattern.size() - afterLast, MaxAnchoredPiece);
    const std::u32string_view end = pattern.substr(pattern.size() - endLength);
    std::u32string_view run;
    for (size_t at = 0; at < pattern.size();) {
        const size_t next = std::find_if(pattern.begin() + static_cast<std::ptrdiff_t>(at), pattern.end(), isWildcard)
            - pattern.begin();
        if (next - at > run.size())
            run = pattern.substr(at, next - at);
        at = next + 1;
    }
    run = run.substr(0, MaxRunPiece);
    if (start.empty() && end.empty() && run.empty())
        return std::nullopt;
    if (start.size() >= end.size() && start.size() >= run.size())
        return Piece{Where::Start, start};
    if (end.size() >= run.size())
        return Piece{Where::End, end};
    return Piece{Where::Anywhere, run};
}

} // namespace

void HostPatternIndex::Pieces::add(std::u32string_view piece, uint32_t pattern)
{
    byText[piece].push_back(pattern);
    if (std::find(lengths.begin(), lengths.end(), piece.size()) == lengths.end())
        lengths.push_back(piece.size());
}

void HostPatternIndex::add(std::string_view pattern, uint32_t block, bool negated)
{
    std::u32string folded = Glob::fold(pattern);
    const auto known = m_byText.find(folded);
    if (known != m_byText.end()) {
        m_patterns[known->second].uses.push_back({block, negated});
        m_bytes += sizeof(Use);
        return;
    }
    const auto id = static_cast<uint32_t>(m_patterns.size());
    Pattern& added = m_patterns.emplace_back(Pattern{std::move(folded), {{block, negated}}});
    const std::u32string_view text = added.folded;
    m_byText.emplace(text, id);
    m_seenBy.push_back(0);
    // The pattern, its first use and about two map nodes.
    m_bytes += sizeof(Pattern) + text.size() * sizeof(char32_t) + sizeof(Use) + 128;
    if (std::none_of(text.begin(), text.end(), isWildcard))
        return;   // found by its text alone
    const auto piece = pieceOf(text);
    if (!piece)
        m_wildcardsOnly.push_back(id);
    else if (piece->where == Where::Start)
        m_starts.add(piece->text, id);
    else if (piece->where == Where::End)
        m_ends.add(piece->text, id);
    else
        m_runs.add(piece->text, id);
}

void HostPatternIndex::consider(uint32_t pattern, std::vector<uint32_t>& out)
{
    if (m_seenBy[pattern] == m_alias)
        return;
    m_seenBy[pattern] = m_alias;
    out.push_back(pattern);
}

void HostPatternIndex::matching(std::u32string_view alias, std::vector<Use>& out,
                                const std::function<void(size_t)>& spend)
{
    size_t steps = 0;
    if (++m_alias == 0) {   // wrapped: every pattern is new to this alias again
        std::fill(m_seenBy.begin(), m_seenBy.end(), 0);
        m_alias = 1;
    }
    m_candidates.clear();
    steps += alias.size() + 1;
    if (const auto literal = m_byText.find(alias); literal != m_byText.end())
        consider(literal->second, m_candidates);
    const auto probe = [&](const Pieces& pieces, Where where) {
        for (const size_t length : pieces.lengths) {
            if (length > alias.size())
                continue;
            const size_t last = where == Where::Anywhere ? alias.size() - length : 0;
            for (size_t at = 0; at <= last; ++at) {
                const size_t from = where == Where::End ? alias.size() - length : at;
                steps += length + 1;
                const auto found = pieces.byText.find(alias.substr(from, length));
                if (found == pieces.byText.end())
                    continue;
                steps += found->second.size();
                for (const uint32_t pattern : found->second)
                    consider(pattern, m_candidates);
            }
        }
    };
    probe(m_starts, Where::Start);
    probe(m_ends, Where::End);
    probe(m_runs, Where::Anywhere);
    for (const uint32_t pattern : m_wildcardsOnly)
        consider(pattern, m_candidates);
    steps += m_wildcardsOnly.size();
    spend(steps);
    for (const uint32_t id : m_candidates) {
        const Pattern& pattern = m_patterns[id];
        steps = 0;
        const bool matched = Glob::matchFolded(pattern.folded, alias, steps);
        if (matched) {
            steps += pattern.uses.size();
            out.insert(out.end(), pattern.uses.begin(), pattern.uses.end());
        }
        spend(steps);
    }
}

} // namespace ostrel::sessions
