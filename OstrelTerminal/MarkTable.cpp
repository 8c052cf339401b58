#include "OstrelTerminal/MarkTable.h"

#include "OstrelTerminal/CharWidth.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ostrel::terminal {

namespace {

constexpr uint32_t ScalarCount = 0x110000;
constexpr uint32_t BlockBits = 8;
constexpr uint32_t BlockSize = 1u << BlockBits;

// Every scalar of width 0, numbered from 1 in scalar order, with a two-level table from scalar
// to number (blocks of 256 scalars, one after another; block 0 has no marks and also stands
// for the values past U+10FFFF): the screen joins exactly these to the character before them.
class LoneMarks {
public:
    LoneMarks() : m_blocks(BlockSize)
    {
        for (uint32_t b = 0; b < ScalarCount / BlockSize; ++b) {
            std::array<uint16_t, BlockSize> block{};
            bool any = false;
            for (uint32_t i = 0; i < BlockSize; ++i) {
                const uint32_t scalar = b << BlockBits | i;
                if (charWidth(scalar) != 0 || (scalar >= 0xD800 && scalar <= 0xDFFF))
                    continue;
                m_scalars.push_back(static_cast<char32_t>(scalar));
                block[i] = static_cast<uint16_t>(m_scalars.size());
                any = true;
            }
            if (any) {
                m_index[b] = static_cast<uint16_t>(m_blocks.size() / BlockSize);
                m_blocks.insert(m_blocks.end(), block.begin(), block.end());
            }
        }
        // A number takes 14 bits of a code, beside the width.
        if (m_scalars.size() >= 1u << 14)
            std::abort();
        // Blocks without marks are shared when equal, as the width table shares them; a block
        // with marks is its own. The block past U+10FFFF is width 1, no mark.
        const WidthTable& widths = WidthTable::get();
        std::vector<uint32_t> plain;  // the first code of each shared block
        for (uint32_t b = 0; b <= ScalarCount / BlockSize; ++b) {
            std::array<uint16_t, BlockSize> codes{};
            const uint16_t* numbers = m_blocks.data() + size_t{m_index[b]} * BlockSize;
            for (uint32_t i = 0; i < BlockSize; ++i) {
                const uint32_t scalar = b < ScalarCount / BlockSize ? b << BlockBits | i : ScalarCount;
                codes[i] = static_cast<uint16_t>(uint32_t{numbers[i]} << 2 | static_cast<uint32_t>(widths.width(scalar)));
            }
            const bool marks = m_index[b] != 0;
            uint32_t at = static_cast<uint32_t>(m_codes.size() / BlockSize);
            if (!marks) {
                const auto same = std::find_if(plain.begin(), plain.end(), [&](uint32_t first) {
                    return std::equal(codes.begin(), codes.end(), m_codes.begin() + first);
                });
                if (same != plain.end())
                    at = *same / BlockSize;
                else
                    plain.push_back(at * BlockSize);
            }
            if (at == m_codes.size() / BlockSize)
                m_codes.insert(m_codes.end(), codes.begin(), codes.end());
            m_codeIndex[b] = static_cast<uint16_t>(at);
        }
    }

    uint32_t count() const { return static_cast<uint32_t>(m_scalars.size()); }
    std::u32string_view text(uint32_t number) const { return {&m_scalars[number - 1], 1}; }
    const uint16_t* index() const { return m_index.data(); }
    const uint16_t* blocks() const { return m_blocks.data(); }
    const char32_t* scalars() const { return m_scalars.data(); }
    const uint16_t* codeIndex() const { return m_codeIndex.data(); }
    const uint16_t* codes() const { return m_codes.data(); }

private:
    std::array<uint16_t, ScalarCount / BlockSize + 1> m_index{};
    std::vector<uint16_t> m_blocks;
    std::vector<char32_t> m_scalars;
    // ScalarCodes: by block, and the blocks.
    std::array<uint16_t, ScalarCount / BlockSize + 1> m_codeIndex{};
    std::vector<uint16_t> m_codes;
};

const LoneMarks& loneMarks()
{
    static const LoneMarks marks;
    constexpr uint32_t small = MarkTable::SmallMarks;
    constexpr uint32_t pairs = MarkTable::PairMarks;
    static_assert(MarkId::Max > 0xFFFF + MarkTable::MaxEntries + pairs * pairs + small * small * small,
                  "a lone mark's number, an entry, a pair and three small marks all fit");
    return marks;
}

constexpr uint64_t Multiplier = 0x9E3779B97F4A7C15ull;

// Keys are products, whose high bits are the well mixed ones.
uint64_t slotOf(uint64_t key, size_t slots) { return key >> 40 & (slots - 1); }

// A slot's word: the tag from bit 22, the length from bit 17 and the entry + 1 below. A pair's
// tag is its two marks themselves, what its key is the product of, so a pair is found by its
// slot alone; a longer sequence's tag is the top 42 bits of its key, checked mark by mark on a
// match. Either way the slot gives its home without reading the entry.
constexpr unsigned EntryBits = 17;
constexpr unsigned TagShift = EntryBits + 5;
constexpr uint64_t EntryMask = (uint64_t{1} << EntryBits) - 1;
static_assert(MarkTable::MaxEntries < EntryMask && MarkTable::MaxMarks < 32);

// Most copies are of one mark or two, where a call to memmove would cost more than the copy.
void copyMarks(std::u32string_view from, char32_t* to)
{
    const char32_t* marks = from.data();
    if (from.size() > 2) {
        std::copy(from.begin(), from.end(), to);
        return;
    }
    if (!from.empty())
        to[0] = marks[0];
    if (from.size() == 2)
        to[1] = marks[1];
}

uint64_t pairTag(char32_t first, char32_t second) { return uint64_t{first} << 21 ^ second; }

uint64_t slotWord(uint64_t key, size_t length, char32_t first, char32_t second, uint32_t entry)
{
    const uint64_t tag = length == 2 ? pairTag(first, second) : key >> TagShift;
    return tag << TagShift | uint64_t{length} << EntryBits | (entry + 1);
}

uint64_t homeOf(uint64_t word, size_t slots)
{
    const uint64_t tag = word >> TagShift;
    const bool pair = (word >> EntryBits & 31) == 2;
    return slotOf(pair ? tag * Multiplier : tag << TagShift, slots);
}

} // namespace

ScalarCodes ScalarCodes::get()
{
    static_assert(BlockBits == ::ostrel::terminal::BlockBits);
    return ScalarCodes(loneMarks().codeIndex(), loneMarks().codes());
}

MarkTable::MarkTable()
    : m_loneIndex(loneMarks().index())
    , m_loneBlocks(loneMarks().blocks())
    , m_loneCount(loneMarks().count())
    , m_loneScalars(loneMarks().scalars())
    , m_pairBase(m_loneCount + MaxEntries + 1)
    , m_tripleBase(m_pairBase + PairMarks * PairMarks)
{
    static_assert(LoneBlockBits == BlockBits);
}

// The key of a sequence comes from the key of the marks before its last one, so adding a mark
// costs one multiplication. The step is one to one for two marks (a scalar takes 21 bits and
// the product is by an odd number, so no pair's key is 0 either), so a pair is found by its key
// and length alone, without reading its entry; longer sequences can share a key, so a hit is
// checked mark by mark.
uint64_t MarkTable::keyOf(uint64_t heldKey, char32_t mark)
{
    const uint64_t shifted = heldKey << 21 | heldKey >> 43;
    const uint64_t key = (shifted ^ mark) * Multiplier;
    return key != 0 ? key : 1;
}

MarkText MarkTable::marks(MarkId id) const
{
    const uint32_t value = id.value();
    if (value == 0)
        return {};
    if (value <= m_loneCount)
        return MarkText(loneMarks().text(value));
    if (value >= m_tripleBase) {
        const uint32_t t = value - m_tripleBase;
        if (t >= SmallMarks * SmallMarks * SmallMarks)
            return {};
        return MarkText(m_loneScalars[t / (SmallMarks * SmallMarks)], m_loneScalars[t / SmallMarks % SmallMarks],
                        m_loneScalars[t % SmallMarks]);
    }
    if (value >= m_pairBase) {
        const uint32_t p = value - m_pairBase;
        if (p / PairMarks >= m_loneCount || p % PairMarks >= m_loneCount)
            return {};
        return MarkText(m_loneScalars[p / PairMarks], m_loneScalars[p % PairMarks]);
    }
    const auto entry = entryOf(id);
    return entry ? MarkText(marksOf(*entry)) : MarkText();
}

MarkId MarkTable::firstOf(MarkId id) const
{
    const MarkText held = marks(id);
    return held.empty() ? MarkId{} : lone(held[0]);
}

std::optional<MarkId> MarkTable::adding(MarkId id, char32_t mark)
{
    if (const uint32_t inlined = joined(id, loneNumber(mark)); inlined != 0)
        return MarkId::of(inlined);
    const uint32_t value = id.value();
    std::u32string_view held;
    uint64_t heldKey = 0;
    const std::optional<uint32_t> current = entryOf(id);
    std::array<char32_t, 3> small;  // the marks of an id that names small ones
    if (value != 0 && value <= m_loneCount) {
        held = loneMarks().text(value);
        heldKey = held[0];
    } else if (value >= m_pairBase) {
        const MarkText some = marks(id);
        std::copy(some.begin(), some.end(), small.begin());
        held = std::u32string_view(small.data(), some.size());
        for (size_t i = 0; i < held.size(); ++i)
            heldKey = i == 0 ? held[0] : keyOf(heldKey, held[i]);
    } else if (current && id == m_recent.id) {
        held = std::u32string_view(m_recent.marks.data(), m_recent.length);
        heldKey = m_recent.key;
    } else if (current) {
        held = marksOf(*current);
        heldKey = m_entries[*current].key;
    }
    if (held.size() >= MaxMarks)
        return id;
    // A pair's key comes from its marks alone, whatever entry held the first.
    const uint64_t key = keyOf(held.size() == 1 ? held[0] : heldKey, mark);
    const bool extendable = current && current == m_fresh;
    std::optional<uint32_t> entry = find(key, held, mark);
    std::array<char32_t, MaxMarks> copy;  // what `held` names while the table grows
    if (entry) {
        if (extendable) {
            // The shorter sequence was this cell's alone. (The last adding made it, so `held`
            // is the copy in m_recent, not the entry freed here.)
            unlink(heldKey, *current);
            release(*current);
        }
        m_fresh.reset();
    } else if (extendable) {
        unlink(heldKey, *current);
        store(*current, held, mark, key);
        link(key, *current);
        entry = current;
    } else {
        if (!m_free.empty()) {
            entry = m_free.back();
            m_free.pop_back();
        } else if (m_entries.size() < MaxEntries) {
            // Copied first: growing the table moves the marks `held` may point at.
            copyMarks(held, copy.data());
            held = std::u32string_view(copy.data(), held.size());
            entry = static_cast<uint32_t>(m_entries.size());
            m_entries.emplace_back();
        } else {
            return std::nullopt;
        }
        store(*entry, held, mark, key);
        ++m_live;
        link(key, *entry);
        m_fresh = entry;
    }
    if (held.data() != m_recent.marks.data())
        copyMarks(held, m_recent.marks.data());
    m_recent.marks[held.size()] = mark;
    m_recent.length = static_cast<uint32_t>(held.size() + 1);
    m_recent.key = key;
    m_recent.id = idOf(*entry);
    return m_recent.id;
}

// `held` may be this entry's own marks.
void MarkTable::store(uint32_t entry, std::u32string_view held, char32_t mark, uint64_t key)
{
    Entry& e = m_entries[entry];
    const size_t length = held.size() + 1;
    if (length <= InlineMarks) {
        if (held.data() != e.marks.data())
            copyMarks(held, e.marks.data());
        e.marks[held.size()] = mark;
    } else {
        if (m_long.size() <= entry)
            m_long.resize(entry + 1);
        std::u32string marks;
        marks.reserve(length);
        marks.append(held);
        marks.push_back(mark);
        m_long[entry] = std::move(marks);
    }
    e.length = static_cast<uint32_t>(length);
    e.key = key;
}

void MarkTable::release(uint32_t entry)
{
    if (m_entries[entry].length > InlineMarks)
        m_long[entry] = std::u32string();
    m_entries[entry] = Entry{};
    m_free.push_back(entry);
    --m_live;
}

void MarkTable::keepOnly(const std::vector<bool>& kept)
{
    for (uint32_t entry = 0; entry < m_entries.size(); ++entry)
        if (m_entries[entry].key != 0 && !(entry < kept.size() && kept[entry]))
            release(entry);
    m_fresh.reset();
    m_recent = Recent{};
    relink(m_pairs, m_pairs.words.size());
    relink(m_others, m_others.words.size());
}

std::optional<uint32_t> MarkTable::find(uint64_t key, std::u32string_view held, char32_t mark) const
{
    const size_t length = held.size() + 1;
    const Slots& table = slotsFor(length);
    if (table.words.empty())
        return std::nullopt;
    const uint64_t wanted = slotWord(key, length, held.empty() ? 0 : held[0], mark, 0) & ~EntryMask;
    const uint64_t* words = table.words.data();
    const size_t mask = table.words.size() - 1;
    for (uint64_t at = slotOf(key, table.words.size()); table.isUsed(at); at = (at + 1) & mask) {
        const uint64_t word = words[at];
        if ((word & ~EntryMask) != wanted)
            continue;
        const uint32_t entry = static_cast<uint32_t>((word & EntryMask) - 1);
        if (length == 2)
            return entry;
        const std::u32string_view marks = marksOf(entry);
        if (marks.back() == mark && marks.starts_with(held))
            return entry;
    }
    return std::nullopt;
}

uint64_t MarkTable::slotFor(uint32_t entry) const
{
    const Entry& e = m_entries[entry];
    return slotWord(e.key, e.length, e.marks[0], e.length == 2 ? e.marks[1] : 0, entry);
}

void MarkTable::insert(Slots& table, uint64_t key, uint32_t entry)
{
    const size_t mask = table.words.size() - 1;
    uint64_t at = slotOf(key, table.words.size());
    while (table.isUsed(at))
        at = (at + 1) & mask;
    table.put(at, slotFor(entry));
    ++table.live;
}

// The entry already holds its marks and key.
void MarkTable::link(uint64_t key, uint32_t entry)
{
    Slots& table = slotsFor(m_entries[entry].length);
    // At most half full, so a probe ends soon; growing places every live entry, this one too.
    if ((table.live + 1) * 2 > table.words.size())
        relink(table, std::max<size_t>(64, table.words.size() * 2));
    else
        insert(table, key, entry);
}

// Removal from linear probing: later slots of the same run move back into the gap, so no
// probe ever stops early. The entry still holds its marks.
void MarkTable::unlink(uint64_t key, uint32_t entry)
{
    Slots& table = slotsFor(m_entries[entry].length);
    std::vector<uint64_t>& words = table.words;
    const size_t mask = words.size() - 1;
    uint64_t gap = slotOf(key, words.size());
    while ((words[gap] & EntryMask) != entry + 1)
        gap = (gap + 1) & mask;
    table.clear(gap);
    --table.live;
    for (uint64_t at = (gap + 1) & mask; table.isUsed(at); at = (at + 1) & mask) {
        const uint64_t home = homeOf(words[at], words.size());
        // The slot may fill the gap when its home does not lie in (gap, at].
        const bool between = gap < at ? (home > gap && home <= at) : (home > gap || home <= at);
        if (!between) {
            table.put(gap, words[at]);
            table.clear(at);
            gap = at;
        }
    }
}

void MarkTable::relink(Slots& table, size_t size)
{
    table.words.assign(size, 0);
    table.used.assign((size + 63) / 64, 0);
    table.live = 0;
    if (size == 0)
        return;
    for (uint32_t entry = 0; entry < m_entries.size(); ++entry)
        if (m_entries[entry].key != 0 && &slotsFor(m_entries[entry].length) == &table)
            insert(table, m_entries[entry].key, entry);
}

} // namespace ostrel::terminal
