// The data model's JSON reader on the shared lexer, with this type's rules: a byte-order
// mark is skipped, nesting deeper than 64 levels is refused, ill-formed UTF-8 is refused,
// numbers stay the text they were read as, a repeated key is kept as read, and every fault
// throws ParseError naming the byte offset at which it was found.

#include "OstrelData/JSONValue.h"

#include "OstrelData/JSONLexer.h"

#include <algorithm>
#include <charconv>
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

// Builds JSONValues for the lexer, each container's items in place in the list it keeps.
// Siblings tend to be alike (the rows of a table), so a list starts with room for as many
// items as the last container closed at its depth held; one that ends up with much more room
// than items is cut to size, so a list never keeps more than a quarter of its size spare.
class JSONReader {
public:
    using Value = JSONValue;
    template <class T> struct List {
        std::vector<T> items;
        int depth;
    };
    using Array = List<JSONValue>;
    using Object = List<JSONObject::Member>;

    explicit JSONReader(const JSONValue::MemberFilter* keep) : m_keep(keep) {}

    std::string& beginString(Value& out) { return out.m_value.emplace<std::string>(); }
    void endString(Value&, std::string&) {}
    bool number(Value& out, const JSONNumberToken& token)
    {
        out.m_value.emplace<JSONValue::Number>().text.assign(token.first, token.last);
        return true;
    }
    void boolean(Value& out, bool flag) { out.m_value.emplace<bool>(flag); }
    void null(Value& out) { out.m_value.emplace<JSONValue::Null>(); }

    Array beginArray(int depth) { return begin<JSONValue>(depth); }
    Value& element(Array& array) { return array.items.emplace_back(); }
    void endArray(Array& array, Value& out) { out.m_value.emplace<JSONValue::Array>(end(array)); }

    Object beginObject(int depth) { return begin<JSONObject::Member>(depth); }
    // The placeholder value is replaced by whatever is read (moving a null one into place trips
    // a false uninitialised-use warning of GCC 12).
    std::string& memberKey(Object& object)
    {
        return object.items.emplace_back(std::string(), JSONValue(false)).key;
    }
    Value& memberValue(Object& object) { return object.items.back().value; }
    void endMember(Object&) {}
    void dropMember(Object& object) { object.items.pop_back(); }
    void endObject(Object& object, Value& out)
    {
        JSONObject result;
        result.members = end(object);
        out.m_value.emplace<JSONObject>(std::move(result));
    }

    bool keepMember(int depth, std::string_view key) const { return depth != 0 || !m_keep || (*m_keep)(key); }

private:
    // A guess, so bounded: a long list past it grows as usual.
    static constexpr size_t MaxHint = 4096;

    template <class T> List<T> begin(int depth)
    {
        List<T> list{{}, depth};
        const size_t at = static_cast<size_t>(depth);
        if (at < m_hints.size() && m_hints[at] != 0)
            list.items.reserve(m_hints[at]);
        return list;
    }

    template <class T> std::vector<T> end(List<T>& list)
    {
        const size_t at = static_cast<size_t>(list.depth);
        if (at >= m_hints.size())
            m_hints.resize(at + 1);
        m_hints[at] = static_cast<uint32_t>(std::min(list.items.size(), MaxHint));
        if (list.items.capacity() - list.items.size() > list.items.size() / 4)
            list.items.shrink_to_fit();
        return std::move(list.items);
    }

    const JSONValue::MemberFilter* m_keep;   // which members of the top-level object are kept
    std::vector<uint32_t> m_hints;            // per depth, the item count of the last list closed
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
