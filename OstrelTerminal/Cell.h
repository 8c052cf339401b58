#pragma once
// The values of the screen model: one character cell, its attribute flags and a line of
// cells. Colours are 0xAARRGGBB; 0 means the appearance's default, so palette black is
// 0xFF000000 and stays distinct from it.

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

struct Cell {
    uint32_t ch = 32;  // 0 in the right half of a double-width character
    uint32_t fg = 0;
    uint32_t bg = 0;
    Attrs attr;

    static const Cell blank;
    // What erasing, inserting, deleting and scrolling leave behind: a space that keeps
    // only the background in force.
    static constexpr Cell erased(uint32_t bg) { return Cell{32, 0, bg, Attrs{}}; }

    friend constexpr bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr Cell Cell::blank{32, 0, 0, Attrs{}};

static_assert(sizeof(Cell) == 16, "a cell is three words and a flag byte");

using Line = std::vector<Cell>;

} // namespace ostrel::terminal
