#include "OstrelTerminal/MarkTable.h"

#include "OstrelTerminal/CharWidth.h"

#include <algorithm>
#include <array>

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
    }

    uint32_t count() const { return static_cast<uint32_t>(m_scalars.size()); }
    std::u32string_view text(uint32_t number) const { return {&m_scalars[number - 1], 1}; }
    const uint16_t* index() const { return m_index.data(); }
    const uint16_t* blocks() const { return m_blocks.data(); }

private:
    std::array<uint16_t, ScalarCount / BlockSize + 1> m_index{};
    std::vector<uint16_t> m_blocks;
    std::vector<char32_t> m_scalars;
};

const LoneMarks& loneMarks()
{
    static const LoneMarks marks;
    static_assert(MarkId::Max > 0xFFFF + MarkTable::MaxEntries, "a lone mark's number and an entry both fit");
    return marks;
}

// Keys are products, whose high bits are the well mixed ones.
uint64_t slotOf(uint64_t key, size_t slots) { return key >> 40 & (slots - 1); }

} // namespace

MarkTable::MarkTable()
    : m_loneIndex(loneMarks().index()), m_loneBlocks(loneMarks().blocks()), m_loneCount(loneMarks().count())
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
    const uint64_t key = (shifted ^ mark) * 0x9E3779B97F4A7C15ull;
    return key != 0 ? key : 1;
}

std::u32string_view MarkTable::marks(MarkId id) const
{
    const uint32_t value = id.value();
    if (value == 0)
        return {};
    if (value <= m_loneCount)
        return loneMarks().text(value);
    const auto entry = entryOf(id);
    return entry ? marksOf(*entry) : std::u32string_view();
}

MarkId MarkTable::firstOf(MarkId id) const
{
    const std::u32string_view held = marks(id);
    return held.empty() ? MarkId{} : lone(held[0]);
}

std::optional<MarkId> MarkTable::adding(MarkId id, char32_t mark)
{
    const uint32_t value = id.value();
    if (value == 0)
        if (const MarkId single = lone(mark); !single.isNone())
            return single;
    std::u32string_view held;
    uint64_t heldKey = 0;
    const std::optional<uint32_t> current = entryOf(id);
    if (value != 0 && value <= m_loneCount) {
        held = loneMarks().text(value);
        heldKey = held[0];
    } else if (current) {
        held = marksOf(*current);
        heldKey = m_entries[*current].key;
    }
    if (held.size() >= MaxMarks)
        return id;
    const uint64_t key = keyOf(heldKey, mark);
    const bool extendable = current && current == m_fresh;
    if (const std::optional<uint32_t> found = find(key, held, mark)) {
        if (extendable) {
            // The shorter sequence was this cell's alone.
            unlink(heldKey, *current);
            release(*current);
        }
        m_fresh.reset();
        return idOf(*found);
    }
    if (extendable) {
        unlink(heldKey, *current);
        store(*current, held, mark, key);
        link(key, *current);
        return id;
    }
    uint32_t entry;
    std::array<char32_t, MaxMarks> copy;
    if (!m_free.empty()) {
        entry = m_free.back();
        m_free.pop_back();
    } else if (m_entries.size() < MaxEntries) {
        // Copied first: growing the table moves the marks `held` may point at.
        std::copy(held.begin(), held.end(), copy.begin());
        held = std::u32string_view(copy.data(), held.size());
        entry = static_cast<uint32_t>(m_entries.size());
        m_entries.emplace_back();
    } else {
        return std::nullopt;
    }
    store(entry, held, mark, key);
    ++m_live;
    link(key, entry);
    m_fresh = entry;
    return idOf(entry);
}

// `held` may be this entry's own marks.
void MarkTable::store(uint32_t entry, std::u32string_view held, char32_t mark, uint64_t key)
{
    Entry& e = m_entries[entry];
    const size_t length = held.size() + 1;
    if (length <= InlineMarks) {
        if (held.data() != e.marks.data())
            std::copy(held.begin(), held.end(), e.marks.begin());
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
    relinkAll(m_slots.size());
}

std::optional<uint32_t> MarkTable::find(uint64_t key, std::u32string_view held, char32_t mark) const
{
    if (m_slots.empty())
        return std::nullopt;
    for (uint64_t at = slotOf(key, m_slots.size());; at = (at + 1) & (m_slots.size() - 1)) {
        const Slot& slot = m_slots[at];
        if (slot.entry == 0)
            return std::nullopt;
        if (slot.key != key || slot.length != held.size() + 1)
            continue;
        if (slot.length == 2)
            return slot.entry - 1;
        const std::u32string_view marks = marksOf(slot.entry - 1);
        if (marks.back() == mark && marks.starts_with(held))
            return slot.entry - 1;
    }
}

// The entry already holds the key and counts as live.
void MarkTable::link(uint64_t key, uint32_t entry)
{
    // At most half full, so a probe ends soon; growing places every live entry, this one too.
    if (m_live * 2 > m_slots.size()) {
        relinkAll(std::max<size_t>(64, m_slots.size() * 2));
        return;
    }
    uint64_t at = slotOf(key, m_slots.size());
    while (m_slots[at].entry != 0)
        at = (at + 1) & (m_slots.size() - 1);
    m_slots[at] = Slot{key, entry + 1, m_entries[entry].length};
}

// Removal from linear probing: later slots of the same run move back into the gap, so no
// probe ever stops early.
void MarkTable::unlink(uint64_t key, uint32_t entry)
{
    const size_t mask = m_slots.size() - 1;
    uint64_t gap = slotOf(key, m_slots.size());
    while (m_slots[gap].entry != entry + 1)
        gap = (gap + 1) & mask;
    m_slots[gap] = Slot{};
    for (uint64_t at = (gap + 1) & mask; m_slots[at].entry != 0; at = (at + 1) & mask) {
        const uint64_t home = slotOf(m_slots[at].key, m_slots.size());
        // The slot may fill the gap when its home does not lie in (gap, at].
        const bool between = gap < at ? (home > gap && home <= at) : (home > gap || home <= at);
        if (!between) {
            m_slots[gap] = m_slots[at];
            m_slots[at] = Slot{};
            gap = at;
        }
    }
}

void MarkTable::relinkAll(size_t slots)
{
    m_slots.assign(slots, Slot{});
    if (slots == 0)
        return;
    for (uint32_t entry = 0; entry < m_entries.size(); ++entry) {
        const uint64_t key = m_entries[entry].key;
        if (key == 0)
            continue;
        uint64_t at = slotOf(key, slots);
        while (m_slots[at].entry != 0)
            at = (at + 1) & (slots - 1);
        m_slots[at] = Slot{key, entry + 1, m_entries[entry].length};
    }
}

} // namespace ostrel::terminal
