#pragma once
// Record identifiers: a 128-bit UUID with one canonical text form (lower-case 8-4-4-4-12)
// and a lenient reader for text that comes back from JSON and other input. Values are
// immutable and safe to share between threads.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::data {

// The 16 bytes of a UUID, first byte first (RFC 9562 network order).
using Uuid = std::array<uint8_t, 16>;

class Guid {
public:
    // The all-zero identifier, the same as Guid::empty. A new identifier is Guid::random().
    constexpr Guid() = default;
    constexpr explicit Guid(const Uuid& uuid) : m_uuid(uuid) {}

    // A new random version 4 identifier from the operating system's generator.
    static Guid random();
    // Spaces and tabs around the text, one matching pair of {} or (), 32 bare digits and
    // either case are accepted; anything else gives nothing.
    static std::optional<Guid> parse(std::string_view text);

    static const Guid empty;

    const Uuid& uuid() const { return m_uuid; }
    bool isEmpty() const { return *this == Guid{}; }
    // 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
    std::string description() const;
    // The 32 lower-case digits without hyphens, for file names and settings keys.
    std::string compact() const;

    // Byte order, which is also the order of the canonical texts.
    friend constexpr bool operator==(const Guid&, const Guid&) = default;
    friend constexpr std::strong_ordering operator<=>(const Guid&, const Guid&) = default;

private:
    Uuid m_uuid{};
};

inline constexpr Guid Guid::empty{};

} // namespace ostrel::data

template <> struct std::hash<ostrel::data::Guid> {
    size_t operator()(const ostrel::data::Guid& guid) const noexcept;
};
