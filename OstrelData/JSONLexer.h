#pragma once
// The one JSON lexer (RFC 8259) under both of the system's value types: this data model's
// JSONValue and the AI layer's strict value. It reads tokens, string escapes, numbers and
// UTF-8 in one pass over the bytes and builds nothing itself: a Builder makes the
// values in slots it hands out, and a Rules struct says what differs between the two types.
// Both are template arguments, so no token costs a virtual call.
//
// Rules:
//   static constexpr bool SkipByteOrderMark;  // a leading EF BB BF is skipped, else refused
//   static constexpr int MaxDepth;            // the deepest level a value may start at (top 0)
//   static constexpr bool RepairUtf8;         // ill-formed UTF-8 reads as U+FFFD, else refused
//   static constexpr bool LeadingZeros;       // "012" is a number, else refused
//
// Builder:
//   using Value = ...;                                  // default-constructible
//   Text& beginString(Value&);  void endString(Value&, Text&);   // text read into: a std::string or
//                                                                // any sink with append and push_back;
//                                                                // one with whole(bytes, size) is given
//                                                                // a string without escapes in one call,
//                                                                // where it stands in the input
//   void shortString(Value&, std::string_view);   // optional: a short string of plain ASCII
//   bool number(Value&, const JSONNumberToken&);        // false refuses the number
//   void boolean(Value&, bool);  void null(Value&);
//   Array beginArray(int depth);     Value& element(Array&);   void endArray(Array&, Value&);
//                                    // Array and Object are one type, kept by the lexer while open
//   void endElement(Array&);                     // optional: the element just read is whole
//   void emptyArray(Value&, int depth);  void emptyObject(Value&, int depth);   // optional: an empty
//                                                    // one, else begun and ended as any other
//   Object beginObject(int depth);   std::string& memberKey(Object&);   Value& memberValue(Object&);
//                                    // or, in place of memberKey and dropMember, a member made from
//                                    // its key's text once it is kept: void keyText(Object&, std::string_view);
//                                    // and optionally shortKeyText(Object&, std::string_view) for a
//                                    // plain key of at most 15 bytes with 16 readable from its start
//   void endMember(Object&);         void endObject(Object&, Value&);
//   bool keepMember(int depth, std::string_view key);   // false: dropMember(), read, not kept
//   void dropMember(Object&);
// A slot that the builder hands out (a string, a key, an element, a member's value) stays
// valid while it is read into, nested containers included.
//
// A fault stops the pass: document() gives false and fault() says what and where.

#include "OstrelPlatform/Utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::data {

// A number as the grammar read it; the builder keeps the text or converts it.
struct JSONNumberToken {
    const char* first;
    const char* last;
    bool integral;           // no fraction and no exponent
    bool negativeExponent;
    const char* inputEnd;    // the end of the input: what lies before it may be read
};

struct JSONFault {
    const char* message = nullptr;   // a sentence without its final stop
    // The byte offset it was found at; none for text after the value.
    std::ptrdiff_t offset = -1;
};

namespace jsonlexer {

constexpr uint64_t Ones = 0x0101010101010101ULL;
constexpr uint64_t Highs = 0x8080808080808080ULL;

// The high bit of each byte of `word` that ends a plain ASCII run inside a string: a quote, a
// backslash, a byte below 0x20 or one above 0x7F. Bits above the lowest may be false alarms
// (borrows), the lowest never is.
inline uint64_t stringStops(uint64_t word)
{
    auto zeroBytes = [](uint64_t v) { return (v - Ones) & ~v & Highs; };
    const uint64_t control = (word - Ones * 0x20) & ~word & Highs;
    return zeroBytes(word ^ (Ones * '"')) | zeroBytes(word ^ (Ones * '\\')) | control | (word & Highs);
}

// How many bytes from `p` (at least Block of them readable) are plain ASCII string text,
// below Block when a stop is among them.
#if defined(__SSE2__)
constexpr std::ptrdiff_t Block = 16;
inline unsigned plainRun(const uint8_t* p)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, the bytes above 0x7F are below 0x20 too.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    return mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
}
#else
constexpr std::ptrdiff_t Block = 8;
inline unsigned plainRun(const uint8_t* p)
{
    uint64_t word;
    std::memcpy(&word, p, 8);
    const uint64_t stops = stringStops(word);
    return stops ? static_cast<unsigned>(__builtin_ctzll(stops)) >> 3 : 8;
}
#endif

// The first quote, backslash or control character at or after `p` (any byte from 0x80 up is
// passed over), or `end`.
inline const uint8_t* textStop(const uint8_t* p, const uint8_t* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl));
        if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops)))
            return p + __builtin_ctz(mask);
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20)
        ++p;
    return p;
}

// What each escape of one letter ("\\n") stands for; zero for the letters that are none.
inline constexpr auto SimpleEscapes = [] {
    struct Table {
        char decoded[256] = {};
        char operator[](uint8_t letter) const { return decoded[letter]; }
    } table;
    constexpr char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                                 {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
    for (const auto& pair : pairs)
        table.decoded[static_cast<uint8_t>(pair[0])] = pair[1];
    return table;
}();

// Each byte's value as a hex digit, or -1.
inline constexpr auto HexDigits = [] {
    struct Table {
        int8_t value[256];
        int operator[](uint8_t c) const { return value[c]; }
    } table{};
    for (int c = 0; c < 256; ++c)
        table.value[c] = c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0')
                       : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? static_cast<int8_t>((c | 0x20) - 'a' + 10)
                                                                : int8_t(-1);
    return table;
}();

// The UTF-8 form of a scalar value (never a surrogate: an escape's lone one is U+FFFD by then).
inline size_t encode(char32_t c, char* out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Reads the first `left` bytes of a 16-byte buffer. A std::string made from iterators of a class
// type is built inline (one made from pointers is a call into the library), and with the
// length known up front it copies into its own buffer without a second pass.
class ShortBytes {
public:
    // Only what std::string's constructor uses is defined: its length up front and one pass.
    using iterator_category = std::random_access_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ShortBytes() = default;
    ShortBytes(const char* at, size_t left) : m_at(at), m_left(left) {}
    reference operator*() const { return *m_at; }
    ShortBytes& operator++()
    {
        ++m_at;
        --m_left;
        return *this;
    }
    ShortBytes operator++(int)
    {
        ShortBytes before = *this;
        ++*this;
        return before;
    }
    bool operator==(const ShortBytes& other) const { return m_left == other.m_left; }
    friend difference_type operator-(const ShortBytes& last, const ShortBytes& first)
    {
        return static_cast<difference_type>(first.m_left - last.m_left);
    }

private:
    const char* m_at = nullptr;
    size_t m_left = 0;
};

// `text` (at most 15 bytes, with 16 readable from its start) as the whole of `out`, in the
// string's own buffer: the string is made anew, inline, instead of through assign(), whose call
// into the library cost more than such a string. The bytes past the text in the buffer are
// zeroed before the copy, as they may be the start of a secret.
[[gnu::always_inline]] inline void assignShort(std::string& out, const char* text, size_t size)
{
#if defined(__SSE2__)
    alignas(16) char bytes[16];
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(size)), index);
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes),
                    _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), inside));
    // Making a string of at most 15 bytes takes no memory and cannot throw. It is made 15 bytes
    // long and then cut: a copy of a length known here is a few moves, where one of `size`
    // bytes went a byte at a time.
    std::destroy_at(&out);
    std::construct_at(&out, ShortBytes(bytes, 15), ShortBytes(bytes + 15, 0));
    out.erase(size);
#else
    out.assign(text, size);
#endif
}

inline bool isDigit(uint8_t c)
{
    return static_cast<uint8_t>(c - '0') < 10;
}

// Text the lexer decodes for itself (a member name with escapes, or one too near the input's
// end to be given as it stands): its bytes are wiped whenever it lets them go, since a name may
// be a secret.
class WipedText {
public:
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { release(); }

    void clear() noexcept { m_size = 0; }
    void append(const char* bytes, size_t size)
    {
        reserve(m_size + size);
        if (size)
            std::memcpy(m_data + m_size, bytes, size);
        m_size += size;
    }
    void push_back(char c)
    {
        reserve(m_size + 1);
        m_data[m_size++] = c;
    }
    operator std::string_view() const noexcept { return {m_data ? m_data : "", m_size}; }

private:
    void reserve(size_t size)
    {
        if (size <= m_capacity)
            return;
        const size_t capacity = std::max({size_t(64), size, 2 * m_capacity});
        char* grown = new char[capacity];
        if (m_size)
            std::memcpy(grown, m_data, m_size);
        release();
        m_data = grown;
        m_capacity = capacity;
    }
    void release() noexcept
    {
        if (m_data) {
            explicit_bzero(m_data, m_capacity);
            delete[] m_data;
        }
        m_data = nullptr;
        m_capacity = 0;
    }

    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

} // namespace jsonlexer

template <class Rules, class Builder> class JSONLexer {
public:
    using Value = typename Builder::Value;
    // An open list as the builder names it; arrays and objects are named alike.
    using List = typename Builder::Array;
    static_assert(std::is_same_v<typename Builder::Array, typename Builder::Object>);

    JSONLexer(const uint8_t* begin, const uint8_t* end, Builder& builder)
        : m_begin(begin), m_p(begin), m_end(end), m_builder(builder)
    {
    }

    bool document(Value& out)
    {
        if constexpr (Rules::SkipByteOrderMark) {
            if (m_end - m_p >= 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF)
                m_p += 3;
        }
        skipWhitespace();
        if (!value(out, 0))
            return false;
        skipWhitespace();
        if (m_p != m_end) {
            m_fault = {"Unexpected text after the JSON value", -1};
            return false;
        }
        return true;
    }

    const JSONFault& fault() const { return m_fault; }
    // Where the pass is: the byte after what it has read.
    const uint8_t* position() const { return m_p; }

private:
    bool fail(const char* message, const uint8_t* at)
    {
        m_fault = {message, at - m_begin};
        return false;
    }

    void skipWhitespace()
    {
        // Most tokens follow one another directly: one comparison says so.
        while (m_p < m_end && *m_p <= ' ' && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // One value, nested lists and all, read in one loop: a list opened or ended is a step of the
    // loop on a stack of open lists, not a call and a return, which cost more than most of what
    // a level of a dense document holds. Whitespace before a value is passed over as one more
    // case of its first byte, so that compact text pays nothing for it.
    [[gnu::noinline]] bool value(Value& out, int depth)
    {
        // The lists open around the value being read; the innermost is frames[top], at depth
        // depth + top, its items a level deeper.
        struct Frame {
            List list;
            Value* out;
            bool object;
        };
        Frame frames[Rules::MaxDepth + 1];
        int top = -1;
        Value* target = &out;   // what the value being read goes into
        int at = depth;         // and its depth
    item:
        if (at > Rules::MaxDepth) [[unlikely]] {
            skipWhitespace();
            return fail("JSON nested too deeply", m_p);
        }
    again:
        if (m_p == m_end)
            return fail("JSON ended early", m_p);
        switch (*m_p) {
        case ' ':
        case '\n':
        case '\r':
        case '\t': skipWhitespace(); goto again;
        case '"': {
            if constexpr (requires(std::string_view text) { m_builder.shortString(*target, text); }) {
                std::string_view text;
                if (shortPlain(text)) {
                    m_builder.shortString(*target, text);
                    goto read;
                }
            }
            if (!longString(*target))
                return false;
            goto read;
        }
        case '[':
            ++m_p;
            skipWhitespace();
            if (m_p < m_end && *m_p == ']') {
                ++m_p;
                if constexpr (requires { m_builder.emptyArray(*target, at); }) {
                    m_builder.emptyArray(*target, at);
                } else {
                    auto items = m_builder.beginArray(at);
                    m_builder.endArray(items, *target);
                }
                goto read;
            }
            frames[++top] = {m_builder.beginArray(at), target, false};
            target = &m_builder.element(frames[top].list);
            ++at;
            goto item;
        case '{':
            ++m_p;
            skipWhitespace();
            if (m_p < m_end && *m_p == '}') {
                ++m_p;
                if constexpr (requires { m_builder.emptyObject(*target, at); }) {
                    m_builder.emptyObject(*target, at);
                } else {
                    auto members = m_builder.beginObject(at);
                    m_builder.endObject(members, *target);
                }
                goto read;
            }
            frames[++top] = {m_builder.beginObject(at), target, true};
            ++at;
            goto member;
        case 't':
            if (!literal("true"))
                return false;
            m_builder.boolean(*target, true);
            goto read;
        case 'f':
            if (!literal("false"))
                return false;
            m_builder.boolean(*target, false);
            goto read;
        case 'n':
            if (!literal("null"))
                return false;
            m_builder.null(*target);
            goto read;
        default:
            if (!number(*target))
                return false;
            goto read;
        }

    member:
        // At a member of frames[top], whose items are at depth `at`: its key, then its value or,
        // when the builder keeps no such member, the value passed over.
        {
            auto& members = frames[top].list;
            if constexpr (requires(std::string_view text) { m_builder.keyText(members, text); }) {
                std::string_view key;
                bool padded;
                if (!memberKeyText(key, padded))
                    return false;
                if (!m_builder.keepMember(at - 1, key)) {
                    if (!skip(at))
                        return false;
                    goto skipped;
                }
                if constexpr (requires(std::string_view text) { m_builder.shortKeyText(members, text); }) {
                    if (padded)
                        m_builder.shortKeyText(members, key);
                    else
                        m_builder.keyText(members, key);
                } else {
                    m_builder.keyText(members, key);
                }
            } else {
                std::string& key = m_builder.memberKey(members);
                if (!memberKey(key))
                    return false;
                if (!m_builder.keepMember(at - 1, key)) {
                    m_builder.dropMember(members);
                    if (!skip(at))
                        return false;
                    goto skipped;
                }
            }
            target = &m_builder.memberValue(members);
            goto item;
        }

    read:
        // *target is whole: the item of frames[top] just read, or the value itself.
        if (top < 0)
            return true;
        if (!frames[top].object) {
            auto& items = frames[top].list;
            if constexpr (requires { m_builder.endElement(items); })
                m_builder.endElement(items);
            switch (next(']', "Expected ',' or ']'")) {
            case Next::Item: target = &m_builder.element(items); goto item;   // whitespace is passed over there
            case Next::End: m_builder.endArray(items, *frames[top].out); break;
            case Next::Fault: return false;
            }
        } else {
            m_builder.endMember(frames[top].list);
        skipped:
            switch (next('}', "Expected ',' or '}'")) {
            case Next::Item: goto member;   // memberKey() passes over whitespace
            case Next::End: m_builder.endObject(frames[top].list, *frames[top].out); break;
            case Next::Fault: return false;
            }
        }
        // The list is whole: it is now the item just read of the list around it.
        target = frames[top--].out;
        --at;
        goto read;
    }

    [[gnu::noinline]] bool longString(Value& out)
    {
        auto& text = m_builder.beginString(out);
        if (!string(text))
            return false;
        m_builder.endString(out, text);
        return true;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0)
            return fail("Unexpected text", m_p);
        m_p += word.size();
        return true;
    }

    bool skipDigits()
    {
        const uint8_t* start = m_p;
        while (m_p < m_end && jsonlexer::isDigit(*m_p))
            ++m_p;
        return m_p != start;
    }

    [[gnu::always_inline]] bool number(Value& out)
    {
        JSONNumberToken token;
        if (!numberToken(token))
            return false;
        if (!m_builder.number(out, token))
            return fail("Bad number", m_p);
        return true;
    }

    // A number's token, as the grammar has it, passed over.
    [[gnu::always_inline]] bool numberToken(JSONNumberToken& token)
    {
        using jsonlexer::isDigit;
        token = {reinterpret_cast<const char*>(m_p), nullptr, true, false, reinterpret_cast<const char*>(m_end)};
        if (*m_p == '-')
            ++m_p;
        if (m_p == m_end || !isDigit(*m_p))
            return fail("Unexpected text", m_p);
        if (*m_p == '0' && !Rules::LeadingZeros)
            ++m_p;
        else
            skipDigits();
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            token.integral = false;
            if (!skipDigits())
                return fail("Bad number", m_p);
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            token.integral = false;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                token.negativeExponent = *m_p++ == '-';
            if (!skipDigits())
                return fail("Bad number", m_p);
        }
        token.last = reinterpret_cast<const char*>(m_p);
        return true;
    }

    enum class Keep : uint8_t { Text, Nothing };

    // After a value in a container, past the separator before another item or past the
    // closer at the end; or a fault.
    enum class Next : uint8_t { Item, End, Fault };
    // Whitespace is looked for only once the byte is neither.
    Next next(uint8_t close, const char* expected)
    {
        for (;;) {
            if (m_p == m_end) {
                fail("JSON ended early", m_p);
                return Next::Fault;
            }
            const uint8_t c = *m_p++;
            if (c == ',')
                return Next::Item;
            if (c == close)
                return Next::End;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                fail(expected, m_p - 1);
                return Next::Fault;
            }
            skipWhitespace();
        }
    }

    // At a member's opening quote: its key and the colon after it.
    // What follows the colon is the value's to pass over (value() and skip() do).
    template <Keep What = Keep::Text> bool memberKey(std::string& key)
    {
        if (m_p == m_end || *m_p != '"') {   // most keys follow the comma directly
            skipWhitespace();
            if (m_p == m_end || *m_p != '"')
                return fail("Expected a member name", m_p);
        }
        std::string_view plain;
        if (shortPlain(plain)) {
            if constexpr (What == Keep::Text)
                jsonlexer::assignShort(key, plain.data(), plain.size());
        } else if (longPlain(plain)) {
            // Made at its size: appended, a string grows to twice its own buffer at least, and
            // such keys (a table's longer column names) repeat in every row.
            if constexpr (What == Keep::Text)
                key = std::string(plain);
        } else if (!string<What>(key)) {
            return false;
        }
        if (m_p == m_end || *m_p != ':') {   // most keys are followed by the colon directly
            skipWhitespace();
            if (m_p == m_end || *m_p != ':')
                return fail("Expected ':'", m_p);
        }
        ++m_p;
        return true;
    }

    // The same for a builder that makes the member from its key's text: a plain key as it stands
    // in the input, one with escapes decoded into the lexer's own buffer, either valid until the
    // next key is read.
    // `padded` says that the key is a short plain one with 16 bytes readable from its start.
    bool memberKeyText(std::string_view& key, bool& padded)
    {
        if (m_p == m_end || *m_p != '"') {
            skipWhitespace();
            if (m_p == m_end || *m_p != '"')
                return fail("Expected a member name", m_p);
        }
        padded = shortPlain(key);
        if (!padded && !longPlain(key)) {
            m_keyText.clear();
            if (!string(m_keyText))
                return false;
            key = m_keyText;
        }
        if (m_p == m_end || *m_p != ':') {
            skipWhitespace();
            if (m_p == m_end || *m_p != ':')
                return fail("Expected ':'", m_p);
        }
        ++m_p;
        return true;
    }

    // Reads a value as value() does, with every check, but keeps nothing of its strings,
    // arrays and objects, so a large dropped member costs no memory.
    bool skip(int depth)
    {
        skipWhitespace();
        if (depth > Rules::MaxDepth)
            return fail("JSON nested too deeply", m_p);
        if (m_p == m_end)
            return fail("JSON ended early", m_p);
        const uint8_t open = *m_p;
        if (open == '"')
            return string<Keep::Nothing>(m_dropped);
        // A number or a literal is checked by the grammar alone: handed to the builder, a long
        // number took text of its own for a value nobody keeps.
        switch (open) {
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        case '[':
        case '{': break;
        default: {
            JSONNumberToken token;
            return numberToken(token);
        }
        }
        const uint8_t close = open == '[' ? ']' : '}';
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == close) {
            ++m_p;
            return true;
        }
        for (;;) {
            skipWhitespace();
            if (open == '{' && !memberKey<Keep::Nothing>(m_dropped))
                return false;
            if (!skip(depth + 1))
                return false;
            switch (next(close, open == '[' ? "Expected ',' or ']'" : "Expected ',' or '}'")) {
            case Next::Item: continue;
            case Next::End: return true;
            case Next::Fault: return false;
            }
        }
    }

    // At an opening quote: most strings (keys, names, short values) are plain ASCII that
    // ends within one block, which is passed over here, its text given as it stands (with at
    // least 16 bytes readable from its start). Otherwise false, with nothing read.
    bool shortPlain(std::string_view& text)
    {
        if (m_end - m_p <= std::max<std::ptrdiff_t>(jsonlexer::Block, 16))
            return false;
        const unsigned plain = jsonlexer::plainRun(m_p + 1);
        if (plain == jsonlexer::Block || m_p[1 + plain] != '"')
            return false;
        text = {reinterpret_cast<const char*>(m_p + 1), plain};
        m_p += plain + 2;
        return true;
    }

    // The same for a longer plain ASCII string, which ends before the last block of the input.
    bool longPlain(std::string_view& text)
    {
        const uint8_t* p = m_p + 1;
        while (m_end - p > jsonlexer::Block) {
            const unsigned plain = jsonlexer::plainRun(p);
            p += plain;
            if (plain == jsonlexer::Block)
                continue;
            if (*p != '"')
                return false;
            text = {reinterpret_cast<const char*>(m_p + 1), static_cast<size_t>(p - m_p - 1)};
            m_p = p + 1;
            return true;
        }
        return false;
    }

    // At the opening quote; appends the decoded text to `out` (or only checks it). UTF-8 is
    // checked as the bytes are copied: plain ASCII sixteen bytes at a time (eight without
    // SSE2), a multi-byte sequence through the platform's decoder. Escapes are ASCII and
    // decode to well-formed text, so checking the raw runs between them is checking the
    // decoded whole. A refused sequence is reported at the closing quote, after every other
    // fault the string has.
    template <Keep What = Keep::Text, class Text> bool string(Text& out)
    {
        const uint8_t* const first = ++m_p;
        const uint8_t* run = first;
        bool illFormed = false;
        for (;;) {
            if (m_end - m_p >= jsonlexer::Block) {
                const unsigned plain = jsonlexer::plainRun(m_p);
                m_p += plain;
                if (plain == jsonlexer::Block)
                    continue;
            } else {
                while (m_p < m_end && *m_p >= 0x20 && *m_p < 0x80 && *m_p != '"' && *m_p != '\\')
                    ++m_p;
                if (m_p == m_end)
                    return fail("Text ended inside a string", m_end);
            }
            const uint8_t c = *m_p;
            if (c >= 0x80) {
                // The text up to the next quote, backslash or control character is checked
                // whole; only a run with a fault in it is stepped through.
                const uint8_t* stop = jsonlexer::textStop(m_p, m_end);
                if (!platform::Utf8::isWellFormed(m_p, stop))
                    illFormedRun<What>(stop, run, illFormed, out);
                m_p = stop;
                continue;
            }
            if constexpr (What == Keep::Text) {
                if constexpr (requires(const char* bytes) { out.whole(bytes, size_t(0)); }) {
                    if (c == '"' && run == first) {
                        out.whole(reinterpret_cast<const char*>(run), static_cast<size_t>(m_p - run));
                        break;
                    }
                }
                // Between escapes most runs are short, and copied in one move of sixteen bytes
                // whatever their length: a copy that branched on it guessed wrong at random.
                if constexpr (requires(const char* bytes) { out.appendPadded(bytes, size_t(0)); }) {
                    if (m_p - run <= 16 && m_end - run >= 16) [[likely]]
                        out.appendPadded(reinterpret_cast<const char*>(run), static_cast<size_t>(m_p - run));
                    else
                        out.append(reinterpret_cast<const char*>(run), m_p - run);
                } else {
                    out.append(reinterpret_cast<const char*>(run), m_p - run);
                }
            }
            if (c == '"')
                break;
            if (c < 0x20)
                return fail("Control character inside a string", m_p);
            if (!escape<What>(out))
                return false;
            run = m_p;
        }
        ++m_p;
        if (illFormed)
            return fail("A string isn't valid UTF-8", m_p);
        return true;
    }

    // Steps through [m_p, stop), which holds ill-formed UTF-8: each maximal ill-formed subpart
    // is U+FFFD (copying the text before it from `run`) or the string is marked refused.
    template <Keep What, class Text> void illFormedRun(const uint8_t* stop, const uint8_t*& run, bool& illFormed, Text& out)
    {
        const uint8_t* p = m_p;
        while (p < stop) {
            if (*p < 0x80) {
                ++p;
                continue;
            }
            const platform::Utf8::Sequence sequence = platform::Utf8::sequenceAt(p, m_end);
            if (!sequence.wellFormed) {
                if constexpr (Rules::RepairUtf8) {
                    if constexpr (What == Keep::Text) {
                        out.append(reinterpret_cast<const char*>(run), p - run);
                        out.append(platform::Utf8::Replacement.data(), platform::Utf8::Replacement.size());
                    }
                    run = p + sequence.length;
                } else {
                    illFormed = true;
                    return;
                }
            }
            p += sequence.length;
        }
    }

    // At a backslash inside a string.
    template <Keep What, class Text> bool escape(Text& out)
    {
        ++m_p;
        if (m_p == m_end)
            return fail("Text ended inside a string", m_end);
        const uint8_t letter = *m_p++;
        if (const char decoded = jsonlexer::SimpleEscapes[letter]) {
            if constexpr (What == Keep::Text)
                out.push_back(decoded);
            return true;
        }
        if (letter != 'u')
            return fail("Bad escape in a string", m_p);
        char32_t scalar;
        if (!unicodeEscape(scalar))
            return false;
        if constexpr (What == Keep::Text) {
            char bytes[4] = {};
            const size_t size = jsonlexer::encode(scalar, bytes);
            if constexpr (requires { out.appendEncoded(bytes, size); })
                out.appendEncoded(bytes, size);
            else
                out.append(bytes, size);
        }
        return true;
    }

    // Four hex digits at `at`, or -1.
    int hex4(const uint8_t* at) const
    {
        if (m_end - at < 4)
            return -1;
        // A digit that is none is -1, which or-ed in makes the whole negative.
        const int a = jsonlexer::HexDigits[at[0]], b = jsonlexer::HexDigits[at[1]];
        const int c = jsonlexer::HexDigits[at[2]], d = jsonlexer::HexDigits[at[3]];
        const int unit = a << 12 | b << 8 | c << 4 | d;
        return (a | b | c | d) < 0 ? -1 : unit;
    }

    // After "\u". A high surrogate takes the low one of a following escape; a surrogate
    // without its partner becomes U+FFFD, and an escape that is not its partner is read
    // again on its own.
    bool unicodeEscape(char32_t& scalar)
    {
        const int unit = hex4(m_p);
        if (unit < 0)
            return fail("Bad \\u escape", m_p);
        m_p += 4;
        scalar = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
            const int low = hex4(m_p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                scalar = 0x10000 + ((scalar - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                m_p += 6;
            }
        }
        if (scalar >= 0xD800 && scalar <= 0xDFFF)
            scalar = platform::Utf8::ReplacementCharacter;
        return true;
    }

    const uint8_t* m_begin;
    const uint8_t* m_p;
    const uint8_t* m_end;
    Builder& m_builder;
    JSONFault m_fault;
    std::string m_dropped;   // the unused output of a string that is only checked
    jsonlexer::WipedText m_keyText;   // a key with escapes, decoded, for memberKeyText()
};

} // namespace ostrel::data
