#pragma once
// The module's one sort of lists whose order breaks ties: elements the test leaves unordered
// keep the order they came in, so the order in which sources add suggestions (or rules add
// findings) decides between equal scores.

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <vector>

namespace ostrel::complete {

// A merge sort of positions: an element from the right run goes first only when the test puts
// it before the left one and not the other way round. It never reads outside the list, even
// for a test that is not a strict weak order (a not-a-number score).
template <class Range, class Before>
auto stableSorted(const Range& items, Before before)
{
    using Item = std::decay_t<decltype(*std::begin(items))>;
    std::vector<const Item*> order;
    for (const auto& item : items)
        order.push_back(&item);
    std::vector<const Item*> scratch(order.size());
    for (size_t width = 1; width < order.size(); width *= 2) {
        for (size_t left = 0; left < order.size(); left += 2 * width) {
            const size_t middle = std::min(left + width, order.size());
            const size_t right = std::min(left + 2 * width, order.size());
            size_t i = left, j = middle, k = left;
            while (i < middle && j < right) {
                const bool rightFirst = !before(*order[i], *order[j]) && before(*order[j], *order[i]);
                scratch[k++] = rightFirst ? order[j++] : order[i++];
            }
            while (i < middle)
                scratch[k++] = order[i++];
            while (j < right)
                scratch[k++] = order[j++];
        }
        order.swap(scratch);
    }
    std::vector<Item> out;
    out.reserve(order.size());
    for (const Item* item : order)
        out.push_back(*item);
    return out;
}

} // namespace ostrel::complete
