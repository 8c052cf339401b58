// The AI layer's own strict JSON reader, which reads providers' answers, MCP messages and tool
// arguments: any bytes parse or give nothing, and what parses writes out as text that reads
// back and writes out the same. (A whole double is written without a fraction and reads back
// as an integer, so the texts are compared, not the values.) Bytes the data model's reader also
// reads give a tree of the same shape: the two build on one lexer, each its own way.

#include "FuzzSupport.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelData/JSONValue.h"

#include <charconv>
#include <set>

namespace {

using ostrel::ai::JSON;
using ostrel::data::JSONValue;

// The same kinds, texts, numbers and members in the same order. An object with a repeated key,
// or one not ASCII, is held to no more members than the data model's: the AI layer keeps one
// member a key, by canonical equivalence.
bool sameShape(const JSONValue& data, const JSON& ai)
{
    switch (data.kind()) {
    case JSONValue::Kind::Null: return ai.isNull();
    case JSONValue::Kind::Bool: return ai.kind() == JSON::Kind::Bool && *data.boolValue() == ai.isTrue();
    case JSONValue::Kind::Number: {
        if (ai.kind() == JSON::Kind::Double)
            return true;
        if (ai.kind() != JSON::Kind::Int)
            return false;
        const std::string text = data.text();
        int64_t value = 0;
        const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
        return read.ec == std::errc() && read.ptr == text.data() + text.size() && value == ai.longValue();
    }
    case JSONValue::Kind::String:
    case JSONValue::Kind::Time: return ai.isString() && data.stringValue() == *ai.stringPointer();
    case JSONValue::Kind::Array: {
        const auto& items = *data.arrayValue();
        if (!ai.isArray() || items.size() != ai.items().size())
            return false;
        for (size_t i = 0; i < items.size(); ++i)
            if (!sameShape(items[i], ai.items()[i]))
                return false;
        return true;
    }
    case JSONValue::Kind::Object: {
        if (!ai.isObject())
            return false;
        const auto& members = data.objectValue()->members;
        const auto& aiMembers = ai.objectValue()->members();
        std::set<std::string_view> keys;
        bool plain = true;
        for (const auto& member : members) {
            const std::string_view key = member.key;
            plain = plain && keys.insert(key).second
                    && std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        }
        if (!plain)
            return aiMembers.size() <= members.size();
        if (aiMembers.size() != members.size())
            return false;
        for (size_t i = 0; i < members.size(); ++i)
            if (std::string_view(members[i].key) != aiMembers[i].key || !sameShape(members[i].value, aiMembers[i].value))
                return false;
        return true;
    }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto value = JSON::parse(ostrel::ByteView(data, size));
    if (!value)
        return 0;
    const auto again = JSON::parse(value->text());
    if (!again || again->text() != value->text())
        __builtin_trap();
    JSONValue read;
    try {
        read = JSONValue::parse(ostrel::ByteView(data, size));
    } catch (const JSONValue::ParseError&) {
        return 0;
    }
    if (!sameShape(read, *value))
        __builtin_trap();
    return 0;
}
