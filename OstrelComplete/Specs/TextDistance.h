#pragma once
// Edit distance for did-you-mean: optimal string alignment over UTF-16 units (insertion,
// deletion, substitution and the swap of two neighbours count 1; a unit takes part in at most
// one swap), stopping once a whole row exceeds the limit.

#include "OstrelComplete/Text/TextUtil.h"

#include <optional>
#include <vector>

namespace ostrel::complete::TextDistance {

// The distance, or limit + 1 once it is certain to exceed the limit.
int64_t levenshtein(TextView a, TextView b, int64_t limit);
// The closest candidate within a limit that grows with the word's length without its dashes;
// a tie goes to the candidate first in code-unit order.
std::optional<Text> nearest(TextView word, const std::vector<Text>& candidates);

} // namespace ostrel::complete::TextDistance
