#pragma once
// The Host patterns of one ssh config, indexed so that resolving an alias looks only at the
// patterns that can match it: a literal pattern by its text, a wildcard pattern by a literal
// piece every match must hold (its start, its end or a run between stars), and only the
// patterns made of wildcards alone for every alias. Identical patterns are kept once, with
// every block that uses them. All work is counted in steps, so a reader can bound what a whole
// file costs. Letter case is ignored as Glob ignores it. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::sessions {

class HostPatternIndex {
public:
    struct Use {
        uint32_t block;
        bool negated;
    };

    // `pattern` without its "!"; the same pattern may come again, from any block.
    void add(std::string_view pattern, uint32_t block, bool negated);
    // Every use of every pattern that matches `alias` (Glob::fold's form), appended to `out` in
    // no set order. `spend` is given the steps as they are taken, pattern by pattern: one long
    // alias may meet many patterns, so a caller's budget and cancel must hold within it too.
    void matching(std::u32string_view alias, std::vector<Use>& out, const std::function<void(size_t)>& spend);
    // About what the index holds, in bytes.
    size_t bytes() const { return m_bytes; }

private:
    struct Pattern {
        std::u32string folded;
        std::vector<Use> uses;
    };
    // Wildcard patterns under one kind of literal piece, by the piece's text.
    struct Pieces {
        std::unordered_map<std::u32string_view, std::vector<uint32_t>> byText;
        std::vector<size_t> lengths;      // the lengths that occur, each once
        void add(std::u32string_view piece, uint32_t pattern);
    };
    void consider(uint32_t pattern, std::vector<uint32_t>& out);

    std::deque<Pattern> m_patterns;       // a deque: the maps' keys are views into its texts
    std::unordered_map<std::u32string_view, uint32_t> m_byText;
    Pieces m_starts;
    Pieces m_ends;
    Pieces m_runs;
    std::vector<uint32_t> m_wildcardsOnly;
    size_t m_bytes = 0;
    // Which patterns one alias has already been given, so each is matched once.
    std::vector<uint32_t> m_seenBy;
    uint32_t m_alias = 0;
    std::vector<uint32_t> m_candidates;
};

} // namespace ostrel::sessions
