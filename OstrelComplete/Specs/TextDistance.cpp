#include "OstrelComplete/Specs/TextDistance.h"

#include <algorithm>

namespace ostrel::complete::TextDistance {

int64_t levenshtein(TextView a, TextView b, int64_t limit)
{
    if (a == b)
        return 0;
    if (a.empty())
        return length(b);
    if (b.empty())
        return length(a);
    const size_t m = b.size();
    std::vector<int64_t> older(m + 1, 0);
    std::vector<int64_t> previous(m + 1);
    std::vector<int64_t> current(m + 1);
    for (size_t j = 0; j <= m; ++j)
        previous[j] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int64_t>(i);
        int64_t rowMin = current[0];
        for (size_t j = 1; j <= m; ++j) {
            int64_t best = std::min({current[j - 1] + 1, previous[j] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, older[j - 2] + 1);
            current[j] = best;
            rowMin = std::min(rowMin, best);
        }
        if (rowMin > limit)
            return limit + 1;
        if (i == a.size())
            break;
        std::swap(older, previous);
        std::swap(previous, current);
    }
    return current[m];
}

std::optional<Text> nearest(TextView word, const std::vector<Text>& candidates)
{
    const Text core = trimmedStart(word, U'-');
    const int64_t n = length(core);
    if (n <= 2)
        return std::nullopt;
    const int64_t limit = n <= 4 ? 1 : 2;
    const Text* best = nullptr;
    int64_t bestDistance = limit + 1;
    for (const auto& candidate : candidates) {
        if (std::abs(length(candidate) - length(word)) > limit)
            continue;
        const int64_t d = levenshtein(word, candidate, limit);
        if (!best || d < bestDistance || (d == bestDistance && Ordinal::compare(candidate, *best) < 0)) {
            best = &candidate;
            bestDistance = d;
        }
    }
    if (!best || bestDistance > limit)
        return std::nullopt;
    return *best;
}

} // namespace ostrel::complete::TextDistance
