#pragma once
// The values of the screen model: one character cell, its attribute flags and a line of
// cells. Colours are 0xAARRGGBB; 0 means the appearance's default, so palette black is
// 0xFF000000 and stays distinct from it. A cell holds one character; the marks that follow it
// (accents, vowel signs, joiners: scalars of width 0) are named by a small number in the cell,
// so the common cell needs no storage of its own.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ostrel::terminal {

struct Attrs {
    uint8_t rawValue = 0;

    constexpr Attrs() = default;
    constexpr explicit Attrs(uint8_t raw) : rawValue(raw) {}
    constexpr Attrs(std::initializer_list<Attrs> flags)
    {
        for (Attrs f : flags)
            rawValue |= f.rawValue;
    }

    static const Attrs bold, faint, italic, underline, reverse, strike, conceal;

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Attrs other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isSubset(Attrs of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(Attrs with) const { return (rawValue & with.rawValue) == 0; }
    constexpr void insert(Attrs other) { rawValue |= other.rawValue; }
    constexpr void remove(Attrs other) { rawValue &= static_cast<uint8_t>(~other.rawValue); }
    constexpr void update(Attrs other) { insert(other); }

    friend constexpr Attrs operator|(Attrs a, Attrs b) { return Attrs(a.rawValue | b.rawValue); }
    friend constexpr Attrs operator&(Attrs a, Attrs b) { return Attrs(a.rawValue & b.rawValue); }
    friend constexpr Attrs operator^(Attrs a, Attrs b) { return Attrs(a.rawValue ^ b.rawValue); }
    friend constexpr Attrs operator-(Attrs a, Attrs b)
    {
        return Attrs(static_cast<uint8_t>(a.rawValue & ~b.rawValue));
    }
    friend constexpr bool operator==(Attrs, Attrs) = default;
};

inline constexpr Attrs Attrs::bold{0x01};
inline constexpr Attrs Attrs::faint{0x02};
inline constexpr Attrs Attrs::italic{0x04};
inline constexpr Attrs Attrs::underline{0x08};
inline constexpr Attrs Attrs::reverse{0x10};
inline constexpr Attrs Attrs::strike{0x20};
inline constexpr Attrs Attrs::conceal{0x40};

// The marks after a cell's character (MarkTable): a lone mark by its number, two or more by
// their entry in the screen's mark table; 0 for none. Three bytes, so it fits in the space a
// cell has after its flags.
struct MarkId {
    static constexpr uint32_t Max = 0xFFFFFF;

    uint8_t low = 0;
    uint8_t middle = 0;
    uint8_t high = 0;

    static constexpr MarkId of(uint32_t value)
    {
        return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16)};
    }
    constexpr uint32_t value() const { return uint32_t{low} | uint32_t{middle} << 8 | uint32_t{high} << 16; }
    constexpr bool isNone() const { return (low | middle | high) == 0; }
    friend constexpr bool operator==(MarkId, MarkId) = default;
};

struct Cell {
    uint32_t ch = 32;  // 0 in the right half of a double-width character
    uint32_t fg = 0;
    uint32_t bg = 0;
    Attrs attr;
    MarkId marks;

    static const Cell blank;
    // What erasing, inserting, deleting and scrolling leave behind: a space that keeps
    // only the background in force.
    static constexpr Cell erased(uint32_t bg) { return Cell{32, 0, bg, Attrs{}}; }

    friend constexpr bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr Cell Cell::blank{32, 0, 0, Attrs{}};

static_assert(sizeof(Cell) == 16, "a cell is three words, a flag byte and a mark number");

using Line = std::vector<Cell>;

} // namespace ostrel::terminal
