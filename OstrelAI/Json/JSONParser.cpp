// The strict reader on the data model's shared lexer, with this type's rules: no byte-order
// mark is skipped, a value 200 levels deep is refused, ill-formed UTF-8 becomes U+FFFD,
// numbers are converted to int64 or double straight from the input, a repeated key keeps its
// first place and takes its last value, and any fault or trailing text gives absent, with no
// reason.

#include "OstrelAI/Json/JSON.h"

#include "OstrelData/JSONLexer.h"

#include <charconv>
#include <limits>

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

class Builder {
public:
    using Value = JSON;
    using Array = JSON::Array;
    struct Object {
        JSONObject members;
        std::string key;
        JSON value;
    };

    // The value's own storage is the type's, so a text is read into the builder's and moved.
    std::string& beginString(Value&)
    {
        m_text.clear();
        return m_text;
    }
    void endString(Value& out, std::string& text) { out = JSON(std::move(text)); }
    bool number(Value& out, const data::JSONNumberToken& token);
    void boolean(Value& out, bool flag) { out = JSON(flag); }
    void null(Value& out) { out = JSON(); }

    Array beginArray(int) { return {}; }
    Value& element(Array& array) { return array.emplace_back(); }
    void endArray(Array& array, Value& out) { out = JSON(std::move(array)); }

    Object beginObject(int) { return {}; }
    std::string& memberKey(Object& object)
    {
        object.key.clear();
        return object.key;
    }
    Value& memberValue(Object& object) { return object.value; }
    void endMember(Object& object) { object.members.set(object.key, std::move(object.value)); }
    static void dropMember(Object&) {}
    void endObject(Object& object, Value& out) { out = JSON(std::move(object.members)); }

    static bool keepMember(int, std::string_view) { return true; }

private:
    std::string m_text;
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
    Builder builder;
    data::JSONLexer<StrictRules, Builder> lexer(bytes.data(), bytes.data() + bytes.size(), builder);
    JSON value;
    if (!lexer.document(value))
        return std::nullopt;
    return value;
}

} // namespace ostrel::ai
