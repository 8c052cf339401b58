// The data model's JSON reader on the shared lexer, with this type's rules: a byte-order
// mark is skipped, nesting deeper than 64 levels is refused, ill-formed UTF-8 is refused,
// numbers stay the text they were read as, a repeated key is kept as read, and every fault
// throws ParseError naming the byte offset at which it was found.

#include "OstrelData/JSONValue.h"

#include "OstrelData/JSONLexer.h"

#include <charconv>
#include <iterator>
#include <type_traits>
#include <vector>

namespace ostrel::data {

namespace {

struct DataRules {
    static constexpr bool SkipByteOrderMark = true;
    static constexpr int MaxDepth = 64;
    static constexpr bool RepairUtf8 = false;
    static constexpr bool LeadingZeros = false;
};

} // namespace

// Builds JSONValues for the lexer. The items of each open container wait in a scratch list
// of their depth, reused for the whole document, and are moved once into a list of their
// exact size when it closes.
class JSONReader {
public:
    using Value = JSONValue;
    struct Level {
        int depth;
    };
    using Array = Level;
    using Object = Level;

    static_assert(std::is_nothrow_move_constructible_v<JSONValue>, "scratch lists grow by moving");
    static_assert(std::is_nothrow_move_constructible_v<JSONObject::Member>, "scratch lists grow by moving");

    explicit JSONReader(const JSONValue::MemberFilter* keep) : m_keep(keep) {}

    void string(Value& out, std::string&& text) { out.m_value.emplace<std::string>(std::move(text)); }
    bool number(Value& out, const JSONNumberToken& token)
    {
        out.m_value.emplace<JSONValue::Number>(JSONValue::Number{std::string(token.first, token.last)});
        return true;
    }
    void boolean(Value& out, bool flag) { out.m_value.emplace<bool>(flag); }
    void null(Value&) {}   // a new slot is null already

    Array beginArray(int depth)
    {
        if (static_cast<size_t>(depth) >= m_elements.size())
            m_elements.resize(static_cast<size_t>(depth) + 1);
        return {depth};
    }
    Value& element(Array& array) { return m_elements[static_cast<size_t>(array.depth)].emplace_back(); }
    void endArray(Array& array, Value& out) { out.m_value.emplace<JSONValue::Array>(take(m_elements, array.depth)); }

    Object beginObject(int depth)
    {
        if (static_cast<size_t>(depth) >= m_members.size())
            m_members.resize(static_cast<size_t>(depth) + 1);
        return {depth};
    }
    Value& member(Object& object, std::string&& key)
    {
        return m_members[static_cast<size_t>(object.depth)].emplace_back(std::move(key)).value;
    }
    void endMember(Object&) {}
    void endObject(Object& object, Value& out)
    {
        JSONObject result;
        result.members = take(m_members, object.depth);
        out.m_value.emplace<JSONObject>(std::move(result));
    }

    bool keepMember(int depth, std::string_view key) const { return depth != 0 || !m_keep || (*m_keep)(key); }

private:
    template <class T> static std::vector<T> take(std::vector<std::vector<T>>& levels, int depth)
    {
        std::vector<T>& level = levels[static_cast<size_t>(depth)];
        std::vector<T> items(std::make_move_iterator(level.begin()), std::make_move_iterator(level.end()));
        level.clear();
        return items;
    }

    const JSONValue::MemberFilter* m_keep;   // which members of the top-level object are kept
    std::vector<std::vector<JSONValue>> m_elements;
    std::vector<std::vector<JSONObject::Member>> m_members;
};

namespace {

JSONValue read(ByteView bytes, const JSONValue::MemberFilter* keep)
{
    JSONReader builder(keep);
    JSONLexer<DataRules, JSONReader> lexer(bytes.data(), bytes.data() + bytes.size(), builder);
    JSONValue result;
    if (lexer.document(result))
        return result;
    const JSONFault& fault = lexer.fault();
    std::string text(fault.message);
    if (fault.offset >= 0) {
        text += " at byte ";
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, fault.offset).ptr);
    }
    text += '.';
    throw JSONValue::ParseError(text);
}

} // namespace

JSONValue JSONValue::parse(std::string_view text)
{
    return parse(asBytes(text));
}

JSONValue JSONValue::parse(ByteView bytes)
{
    return read(bytes, nullptr);
}

JSONValue JSONValue::parse(ByteView bytes, const MemberFilter& keep)
{
    return read(bytes, &keep);
}

} // namespace ostrel::data
