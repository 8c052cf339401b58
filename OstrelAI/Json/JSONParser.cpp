// The strict reader on the data model's shared lexer, with this type's rules: no byte-order
// mark is skipped, a value 200 levels deep is refused, ill-formed UTF-8 becomes U+FFFD,
// numbers are converted to int64 or double straight from the input, a repeated key keeps its
// first place and takes its last value, and any fault, trailing text or a tree past its budget
// gives absent, with no reason.

#include "OstrelAI/Json/JSON.h"

#include "OstrelData/JSONLexer.h"
#include "OstrelPlatform/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <malloc.h>
#include <utility>
#include <vector>

namespace ostrel::ai {

namespace {

struct StrictRules {
    static constexpr bool SkipByteOrderMark = false;
    static constexpr int MaxDepth = static_cast<int>(JSON::MaxDepth) - 1;
    static constexpr bool RepairUtf8 = true;
    static constexpr bool LeadingZeros = true;
};

bool leadsWithZeroInteger(const char* first, const char* last)
{
    if (first < last && *first == '-')
        ++first;
    for (; first < last && *first >= '0' && *first <= '9'; ++first)
        if (*first != '0')
            return false;
    return true;
}

// Thrown by the builder when the tree would pass its budget; parse() gives absent for it.
struct OverBudget {};

// A read that counted more than this gives the heap back to the system when it ends, as a
// refused one does; a provider's answer of a few MiB comes to much less.
constexpr size_t TrimAfterBytes = size_t{64} << 20;

} // namespace

// Moves what the reader gathered into an object, each list its exact size.
struct detail::JSONReading {
    static JSONObject object(std::pair<std::string, JSON>* pairs, size_t count)
    {
        JSONObject object;
        object.m_members.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            auto& [key, value] = pairs[i];
            if (const auto at = object.position(key)) {
                object.m_members[*at].value = std::move(value);
                continue;
            }
            const bool ascii = platform::Utf8::isAscii(key);
            object.m_members.push_back(JSONObject::Member{std::move(key), std::move(value), ascii});
            object.appendIndexed(object.m_members.size() - 1);
        }
        return object;
    }
};

namespace {

// Each container's items are gathered in a list the builder keeps per depth, used again by every
// container at that depth, and moved into a list of their exact count when it closes: grown in
// place, a list kept up to twice the room its items need, left from its doublings, and a text of
// short lists of small numbers made a tree 38 times its size. The memory the tree takes is
// counted as it is made, against the budget, and so is every room a gathering list grows into:
// while a list is moved out of its gathering list both hold its items, and the rooms a gathering
// list grew out of stay in the heap once glibc maps no more blocks of their size, so a long list
// of tiny values took the budget two or three times over.
class Builder {
public:
    using Value = JSON;
    using Array = size_t;    // the depth, whose gathered items are the array's
    using Object = size_t;   // likewise

    explicit Builder(size_t budget) : m_budget(budget) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder()
    {
        // The last long text read may be a secret, and so may one a fault cut short. Only what
        // was written is wiped: the room past it was never touched, and wiping it would make it
        // resident.
        if (const size_t written = std::max(m_written, m_text.size()))
            explicit_bzero(m_text.data(), written);
    }

    // A text is read into the builder's own string, which keeps its room for the next, and
    // copied out at its exact size. A long one is moved out instead, its room and all: copied,
    // a text of some MiB was held three times at once (the input, the builder's and the tree's).
    std::string& beginString(Value&)
    {
        m_text.clear();
        return m_text;
    }
    void endString(Value& out, std::string& text)
    {
        m_written = std::max(m_written, text.size());
        if (text.size() < MovedFrom) {
            if (text.size() > ShortText)
                took(text.size() + 1);
            out = JSON(std::string(text));
            return;
        }
        took(text.capacity() + 1);
        // What an earlier, longer text left past this one's end must not go with it.
        explicit_bzero(text.data() + text.size(), m_written - text.size());
        out = JSON(std::move(text));
        text = std::string();
        m_written = 0;
    }
    bool number(Value& out, const data::JSONNumberToken& token);
    void boolean(Value& out, bool flag) { out = JSON(flag); }
    void null(Value& out) { out = JSON(); }

    void emptyArray(Value& out, int) { out = JSON(JSON::Array()); }
    Array beginArray(int depth)
    {
        const auto at = static_cast<size_t>(depth);
        if (m_arrays.size() <= at)
            m_arrays.resize(at + 1);
        return at;
    }
    Value& element(Array at)
    {
        std::vector<JSON>& items = m_arrays[at];
        if (items.size() == items.capacity()) [[unlikely]]
            growing(items.capacity(), sizeof(JSON));
        return items.emplace_back();
    }
    void endArray(Array at, Value& out)
    {
        std::vector<JSON>& items = m_arrays[at];
        took(items.size() * sizeof(JSON));
        out = JSON(JSON::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
        items.clear();
    }

    void emptyObject(Value& out, int) { out = JSON(JSONObject()); }
    Object beginObject(int depth)
    {
        const auto at = static_cast<size_t>(depth);
        if (m_objects.size() <= at)
            m_objects.resize(at + 1);
        return at;
    }
    std::string& memberKey(Object at)
    {
        auto& members = m_objects[at];
        if (members.size() == members.capacity()) [[unlikely]]
            growing(members.capacity(), sizeof(std::pair<std::string, JSON>));
        return members.emplace_back().first;
    }
    Value& memberValue(Object at)
    {
        auto& member = m_objects[at].back();
        if (member.first.size() > ShortText)
            took(member.first.capacity() + 1);
        return member.second;
    }
    static void endMember(Object) {}
    static void dropMember(Object) {}
    void endObject(Object at, Value& out)
    {
        auto& members = m_objects[at];
        // The members, and past a few the index of their keys: a slot of 4 bytes for each of up
        // to 8 per member and a hash of 8.
        took(members.size() * sizeof(JSONObject::Member) + (members.size() > 8 ? 40 * members.size() : 0));
        out = JSON(detail::JSONReading::object(members.data(), members.size()));
        members.clear();
    }

    static bool keepMember(int, std::string_view) { return true; }

    size_t room() const { return m_room; }

private:
    static constexpr size_t ShortText = 15;   // what fits a std::string's own buffer
    static constexpr size_t MovedFrom = 64u << 10;

    // A heap block of the tree, with glibc's own word and rounding.
    void took(size_t bytes)
    {
        m_room += (bytes + 8 + 15) & ~size_t(15);
        if (m_room > m_budget)
            throw OverBudget();
    }
    // The room a full gathering list of `capacity` items is about to grow into (the library
    // doubles it), counted before it is taken.
    void growing(size_t capacity, size_t itemBytes)
    {
        m_room += (capacity ? 2 * capacity : 1) * itemBytes;
        if (m_room > m_budget)
            throw OverBudget();
    }

    std::string m_text;
    size_t m_written = 0;     // the most of m_text's room any text has filled
    std::vector<std::vector<JSON>> m_arrays;
    std::vector<std::vector<std::pair<std::string, JSON>>> m_objects;
    size_t m_room = 0;
    const size_t m_budget;
};

// An integer within 64 bits stays one; anything else is a double, and one beyond the double
// range is infinity (which writes as null), or zero below it.
bool Builder::number(Value& out, const data::JSONNumberToken& token)
{
    if (token.integral) {
        int64_t value = 0;
        const auto result = std::from_chars(token.first, token.last, value);
        if (result.ec == std::errc() && result.ptr == token.last) {
            out = JSON(value);
            return true;
        }
    }
    double value = 0;
    const auto result = std::from_chars(token.first, token.last, value);
    if (result.ec == std::errc::result_out_of_range) {
        const bool tiny = token.negativeExponent || leadsWithZeroInteger(token.first, token.last);
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        out = JSON(*token.first == '-' ? -value : value);
        return true;
    }
    if (result.ec != std::errc() || result.ptr != token.last)
        return false;
    out = JSON(value);
    return true;
}

} // namespace

std::optional<JSON> JSON::parse(ByteView bytes)
{
    return parse(bytes, TreeBytesPerTextByte * bytes.size() + TreeBytesAllowance);
}

std::optional<JSON> JSON::parse(ByteView bytes, size_t treeBytes)
{
    std::optional<JSON> result;
    bool overBudget = false;
    size_t room = 0;
    {
        Builder builder(treeBytes);
        data::JSONLexer<StrictRules, Builder> lexer(bytes.data(), bytes.data() + bytes.size(), builder);
        JSON value;
        try {
            if (lexer.document(value))
                result = std::move(value);
        } catch (const OverBudget&) {
            overBudget = true;
        }
        room = builder.room();
    }
    // A refused read's tree, and a very large read's gathering lists, went back to the heap, where
    // glibc keeps them resident once it has raised its mapping threshold: given back here.
    if (overBudget || room > TrimAfterBytes)
        malloc_trim(0);
    return result;
}

} // namespace ostrel::ai
