// The compact writer: no white space anywhere, object keys in their order. Whole doubles
// below 1e15 are written as integers, other finite doubles by the shortest round-trip
// conversion, non-finite ones as null. Strings escape only the quotation mark, the backslash
// and control characters (tab, LF and CR by letter, the rest as \u00xx); everything else,
// "/" and non-ASCII included, is written as itself.

#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Utf8.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel::ai {

namespace {

// The output as one growing buffer written through a pointer: many small pieces (separators,
// escapes, short keys) cost a store each instead of a call each.
class Buffer {
public:
    explicit Buffer(std::string& out) : m_out(out), m_length(out.size()) {}
    ~Buffer() { m_out.resize(m_length); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    char* room(size_t count)
    {
        if (m_length + count > m_out.size())
            m_out.resize(std::max(m_out.size() * 2, m_length + count + 64));
        return m_out.data() + m_length;
    }
    void advance(size_t count) { m_length += count; }
    void put(char c)
    {
        *room(1) = c;
        ++m_length;
    }
    void put(const void* bytes, size_t count)
    {
        std::memcpy(room(count), bytes, count);
        m_length += count;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }

private:
    std::string& m_out;
    size_t m_length;
};

void writeInteger(int64_t value, Buffer& out)
{
    constexpr size_t Room = 24;
    char* at = out.room(Room);
    out.advance(size_t(std::to_chars(at, at + Room, value).ptr - at));
}

void writeDouble(double value, Buffer& out)
{
    if (!std::isfinite(value)) {
        out.put("null");
        return;
    }
    if (std::trunc(value) == value && std::fabs(value) < 1e15) {
        writeInteger(static_cast<int64_t>(value), out);
        return;
    }
    constexpr size_t Room = 40;
    char* at = out.room(Room);
    out.advance(size_t(std::to_chars(at, at + Room, value).ptr - at));
}

// Bytes that need no escape and no UTF-8 check.
constexpr bool isPlain(uint8_t byte)
{
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// Whether any of eight bytes needs a look: a control character, a quotation mark, a
// backslash or a byte of a non-ASCII character.
inline bool needsLook(uint64_t bytes)
{
    constexpr uint64_t Ones = 0x0101010101010101ull;
    constexpr uint64_t Highs = 0x8080808080808080ull;
    const auto hasZero = [](uint64_t x) { return (x - Ones) & ~x & Highs; };
    const uint64_t below = (bytes - Ones * 0x20) & ~bytes & Highs;
    return ((bytes & Highs) | below | hasZero(bytes ^ (Ones * '"')) | hasZero(bytes ^ (Ones * '\\'))) != 0;
}

// Writes `text` as a string literal. The output is written through a pointer in blocks, with
// room for the worst case (every byte a six-byte escape), so each byte costs a load and a store.
void writeString(std::string_view text, Buffer& out)
{
    static constexpr char Hex[] = "0123456789abcdef";
    constexpr size_t Block = 4096;
    constexpr size_t WorstPerByte = 6;
    out.put('"');
    auto p = reinterpret_cast<const uint8_t*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        const size_t count = std::min<size_t>(Block, size_t(end - p));
        const auto stop = p + count;
        // A sequence that starts before `stop` may end up to three bytes after it.
        char* const first = out.room(count * WorstPerByte + 8);
        char* w = first;
        while (p < stop) {
            if (stop - p >= 8) {
                uint64_t bytes;
                std::memcpy(&bytes, p, sizeof bytes);
                if (!needsLook(bytes)) {
                    std::memcpy(w, &bytes, sizeof bytes);
                    p += 8;
                    w += 8;
                    continue;
                }
            }
            const uint8_t lead = *p;
            if (isPlain(lead)) {
                *w++ = char(lead);
                ++p;
                continue;
            }
            if (lead >= 0x80) {
                // Text built in code may hold ill-formed UTF-8; the output stays well-formed.
                const platform::Utf8::Sequence sequence = platform::Utf8::sequenceAt(p, end);
                if (sequence.wellFormed) {
                    std::memcpy(w, p, sequence.length);
                    w += sequence.length;
                } else {
                    std::memcpy(w, platform::Utf8::Replacement.data(), platform::Utf8::Replacement.size());
                    w += platform::Utf8::Replacement.size();
                }
                p += sequence.length;
                continue;
            }
            ++p;
            *w++ = '\\';
            switch (lead) {
            case '"':
                *w++ = '"';
                break;
            case '\\':
                *w++ = '\\';
                break;
            case '\t':
                *w++ = 't';
                break;
            case '\n':
                *w++ = 'n';
                break;
            case '\r':
                *w++ = 'r';
                break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = Hex[lead >> 4];
                *w++ = Hex[lead & 0x0F];
            }
        }
        out.advance(size_t(w - first));
    }
    out.put('"');
}

void writeValue(const JSON& value, Buffer& out)
{
    switch (value.kind()) {
    case JSON::Kind::Null:
        out.put("null");
        return;
    case JSON::Kind::Bool:
        out.put(value.isTrue() ? std::string_view("true") : std::string_view("false"));
        return;
    case JSON::Kind::Int:
        writeInteger(*value.intCase(), out);
        return;
    case JSON::Kind::Double:
        writeDouble(*value.doubleCase(), out);
        return;
    case JSON::Kind::String:
        writeString(*value.stringPointer(), out);
        return;
    case JSON::Kind::Array: {
        out.put('[');
        bool first = true;
        for (const auto& item : value.items()) {
            if (!first)
                out.put(',');
            first = false;
            writeValue(item, out);
        }
        out.put(']');
        return;
    }
    case JSON::Kind::Object: {
        out.put('{');
        bool first = true;
        for (const auto& member : value.objectValue()->members()) {
            if (!first)
                out.put(',');
            first = false;
            writeString(member.key, out);
            out.put(':');
            writeValue(member.value, out);
        }
        out.put('}');
        return;
    }
    }
}

} // namespace

void JSON::writeString(std::string_view text, std::string& out)
{
    Buffer buffer(out);
    ostrel::ai::writeString(text, buffer);
}

void JSON::write(std::string& out) const
{
    Buffer buffer(out);
    writeValue(*this, buffer);
}

} // namespace ostrel::ai
