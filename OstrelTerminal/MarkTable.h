#pragma once
// The marks that follow characters on one screen (its grid, saved main grid and scrollback),
// each distinct sequence stored once and named by a MarkId that cells carry. Entries nobody
// names any more are freed when the table is full and its owner says which are still named;
// a sequence is at most MaxMarks long, and the table at most MaxEntries, so a program that
// prints marks without end cannot grow memory without end. Home: its screen's thread.

#include "OstrelTerminal/Cell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::terminal {

class MarkTable {
public:
    // Unicode's stream-safe text needs no more than 30 marks in a row; far fewer show.
    static constexpr size_t MaxMarks = 16;
    static constexpr uint32_t MaxEntries = 1u << 16;

    // The marks an id names; empty for none or an id not in use.
    std::u32string_view marks(MarkId id) const;
    // The id of `id`'s marks followed by `mark`: `id` itself once it holds MaxMarks, nothing
    // when the table is full.
    std::optional<MarkId> adding(MarkId id, char32_t mark);
    // Frees every entry whose id is not set in `named` (indexed by id value).
    void keepOnly(const std::vector<bool>& named);
    size_t size() const { return m_index.size(); }

private:
    std::vector<std::u32string> m_entries;  // id value - 1
    std::unordered_map<std::u32string, uint32_t> m_index;
    std::vector<uint32_t> m_free;
};

} // namespace ostrel::terminal
