#pragma once
// The marks that follow characters on one screen (its grid, saved main grid and scrollback).
// A lone mark needs no storage: its MarkId is its number among all scalars of width 0. Nor
// do two or three of the commonest marks (SmallMarks): their id is made of their numbers. Other
// sequences of two marks or more are an entry of this table, found by an integer key that each
// added mark extends, so printing a marked character never hashes a string. A sequence is at most
// MaxMarks long and the table at most MaxEntries, so a program that prints marks without end
// cannot grow memory without end; its owner frees the entries no cell names (keepOnly).
// Home: its screen's thread.

#include "OstrelTerminal/Cell.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::terminal {

// The marks after one cell's character, as MarkTable::marks reads them: held here when the
// cell's id names them without an entry, else a view of the table's. A value to use at once,
// not to keep: the marks of an entry live only as long as the entry.
class MarkText {
public:
    using value_type = char32_t;
    using const_iterator = const char32_t*;

    MarkText() = default;
    explicit MarkText(std::u32string_view held) : m_held(held.data()), m_size(static_cast<uint32_t>(held.size())) {}
    MarkText(char32_t first, char32_t second) : m_size(2), m_own{first, second, 0} {}
    MarkText(char32_t first, char32_t second, char32_t third) : m_size(3), m_own{first, second, third} {}

    const char32_t* data() const { return m_held != nullptr ? m_held : m_own.data(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const char32_t* begin() const { return data(); }
    const char32_t* end() const { return data() + m_size; }
    char32_t operator[](size_t i) const { return data()[i]; }
    operator std::u32string_view() const { return {data(), m_size}; }

    friend bool operator==(const MarkText& a, const MarkText& b)
    {
        return std::u32string_view(a) == std::u32string_view(b);
    }
    friend bool operator==(const MarkText& a, std::u32string_view b) { return std::u32string_view(a) == b; }

private:
    const char32_t* m_held = nullptr;  // none when the marks are in m_own
    uint32_t m_size = 0;
    std::array<char32_t, 3> m_own{};
};

// Every scalar's width and, for a mark, its lone number (see MarkTable::lone) in one word: the
// print loop needs both for each mark, and one lookup is a shorter chain of reads than two.
// Fetched once, then read inline through the two pointers it holds.
class ScalarCodes {
public:
    static ScalarCodes get();

    uint32_t at(char32_t scalar) const
    {
        const uint32_t block = std::min<uint32_t>(scalar >> BlockBits, 0x110000 >> BlockBits);
        return m_codes[size_t{m_index[block]} << BlockBits | (scalar & ((1u << BlockBits) - 1))];
    }
    // What charWidth gives.
    static int width(uint32_t code) { return static_cast<int>(code & 3); }
    // What MarkTable::loneNumber gives: 0 for a scalar that is not a mark.
    static uint32_t lone(uint32_t code) { return code >> 2; }

private:
    static constexpr uint32_t BlockBits = 8;

    ScalarCodes(const uint16_t* index, const uint16_t* codes) : m_index(index), m_codes(codes) {}

    const uint16_t* m_index;  // by block of 256 scalars, the last for every value past U+10FFFF
    const uint16_t* m_codes;  // the blocks, one after another
};

class MarkTable {
public:
    // Unicode's stream-safe text needs no more than 30 marks in a row; far fewer show.
    static constexpr size_t MaxMarks = 16;
    static constexpr uint32_t MaxEntries = 1u << 16;
    // Two or three marks among the first this many in scalar order (the accents of Latin, Greek
    // and Cyrillic, the points of Hebrew and Arabic) take no entry: random stacks of accents
    // would otherwise each take one, and a common pair would be looked up for every character.
    static constexpr uint32_t SmallMarks = 240;
    // A pair of marks among the first this many takes no entry either: the vowel and final
    // jamo of Hangul, the signs of Devanagari and Thai lie past SmallMarks, and real text in
    // those scripts pairs them in nearly every syllable.
    static constexpr uint32_t PairMarks = 1536;

    MarkTable();

    // The marks an id names; empty for none or an id not in use.
    MarkText marks(MarkId id) const;
    // The id of `id`'s marks followed by `mark`: `id` itself once it holds MaxMarks, nothing
    // when the table is full.
    std::optional<MarkId> adding(MarkId id, char32_t mark);
    // The value of the id adding gives when it needs no entry: the lone mark numbered `added`
    // (see lone) alone, or joined to one or two small marks; 0 otherwise. Inline, for the print
    // loop.
    uint32_t joined(MarkId id, uint32_t added) const
    {
        if (id.isNone())
            return added;
        const uint32_t value = id.value();
        if (value <= PairMarks)
            return added - 1 < PairMarks && value <= m_loneCount ? m_pairBase + (value - 1) * PairMarks + added - 1 : 0;
        if (const uint32_t pair = value - m_pairBase; pair < PairMarks * PairMarks && added - 1 < SmallMarks) {
            const uint32_t first = pair / PairMarks, second = pair % PairMarks;
            if (first < SmallMarks && second < SmallMarks)
                return m_tripleBase + (first * SmallMarks + second) * SmallMarks + added - 1;
        }
        return 0;
    }
    // The id of `mark` alone, what adding it to no marks gives: read inline, since most
    // marks are the first of their cell. None when `mark` is not a mark.
    MarkId lone(char32_t mark) const { return MarkId::of(loneNumber(mark)); }
    uint32_t loneNumber(char32_t mark) const
    {
        const uint32_t block = std::min<uint32_t>(mark >> LoneBlockBits, 0x110000 >> LoneBlockBits);
        return m_loneBlocks[size_t{m_loneIndex[block]} << LoneBlockBits | (mark & ((1u << LoneBlockBits) - 1))];
    }
    // The entry an id names, none for no marks or a lone mark.
    std::optional<uint32_t> entryOf(MarkId id) const
    {
        const uint32_t value = id.value();
        if (value <= m_loneCount || value - m_loneCount - 1 >= m_entries.size())
            return std::nullopt;
        return value - m_loneCount - 1;
    }
    // The id of the first of `id`'s marks alone, which takes no entry.
    MarkId firstOf(MarkId id) const;
    // Frees every entry whose flag in `kept` (indexed by entry) is not set.
    void keepOnly(const std::vector<bool>& kept);
    size_t size() const { return m_live; }

private:
    static constexpr uint32_t LoneBlockBits = 8;

    // A sequence's marks are kept in its entry up to this many, which is nearly every one; a
    // longer one is kept whole in m_long.
    static constexpr size_t InlineMarks = 5;
    struct Entry {
        uint64_t key = 0;  // 0 when free
        uint32_t length = 0;
        std::array<char32_t, InlineMarks> marks{};
    };

    static uint64_t keyOf(uint64_t heldKey, char32_t mark);
    std::u32string_view marksOf(uint32_t entry) const
    {
        const Entry& e = m_entries[entry];
        return e.length <= InlineMarks ? std::u32string_view(e.marks.data(), e.length) : std::u32string_view(m_long[entry]);
    }
    void store(uint32_t entry, std::u32string_view held, char32_t mark, uint64_t key);
    void release(uint32_t entry);
    std::optional<uint32_t> find(uint64_t key, std::u32string_view held, char32_t mark) const;
    // Open addressing with linear probing, a power of two long. A slot is one word: a tag of the
    // sequence, its length and its entry + 1 (0 for an empty slot), so a probe reads nothing
    // else. Pairs, most sequences, have their own table, which stays small enough to be at hand.
    // A bit for each slot in use is read before the slot: a new sequence, most of those with
    // three marks or more, is told apart and placed without reading a slot that is not at hand.
    struct Slots {
        std::vector<uint64_t> words;
        std::vector<uint64_t> used;
        size_t live = 0;

        bool isUsed(size_t at) const { return used.data()[at / 64] >> (at % 64) & 1; }
        void put(size_t at, uint64_t word)
        {
            words.data()[at] = word;
            used.data()[at / 64] |= uint64_t{1} << (at % 64);
        }
        void clear(size_t at)
        {
            words.data()[at] = 0;
            used.data()[at / 64] &= ~(uint64_t{1} << (at % 64));
        }
    };
    Slots& slotsFor(size_t length) { return length == 2 ? m_pairs : m_others; }
    const Slots& slotsFor(size_t length) const { return length == 2 ? m_pairs : m_others; }
    uint64_t slotFor(uint32_t entry) const;
    void insert(Slots& table, uint64_t key, uint32_t entry);
    void link(uint64_t key, uint32_t entry);
    void unlink(uint64_t key, uint32_t entry);
    void relink(Slots& table, size_t size);
    MarkId idOf(uint32_t entry) const { return MarkId::of(m_loneCount + 1 + entry); }

    // The numbers of lone marks (a two-level table, blocks of 256 scalars) and their count,
    // shared by every table.
    const uint16_t* m_loneIndex;
    const uint16_t* m_loneBlocks;
    uint32_t m_loneCount;
    const char32_t* m_loneScalars;  // by lone number - 1
    // The first ids of two and of three small marks, after every entry's.
    uint32_t m_pairBase;
    uint32_t m_tripleBase;
    std::vector<Entry> m_entries;
    std::vector<std::u32string> m_long;  // by entry, for the sequences longer than InlineMarks
    std::vector<uint32_t> m_free;
    Slots m_pairs;
    Slots m_others;  // one mark (an id no longer in use, extended) or three and more
    size_t m_live = 0;
    // The entry the last adding made: one cell names it, so a further mark for that cell
    // extends it in place instead of leaving a shorter sequence behind.
    std::optional<uint32_t> m_fresh;
    // The sequence the last adding gave, so that the next mark for the same cell reads no entry.
    struct Recent {
        MarkId id;
        uint32_t length = 0;
        uint64_t key = 0;
        std::array<char32_t, MaxMarks> marks{};
    } m_recent;
};

} // namespace ostrel::terminal
