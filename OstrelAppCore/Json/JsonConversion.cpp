#include "OstrelAppCore/Json/JsonConversion.h"

#include "OstrelPlatform/Text.h"

#include <cmath>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace JsonConversion {

namespace {

// Both readers repair or refuse ill-formed UTF-8, so a value built in code carries the repaired
// text across, as writing it would.
std::string wellFormed(const std::string& text)
{
    return platform::Text::isValidUtf8(text) ? text : platform::Text::repairUtf8(text);
}

data::JSONValue dataValue(const ai::JSON& value)
{
    switch (value.kind()) {
    case ai::JSON::Kind::Bool:
        return data::JSONValue(value.isTrue());
    case ai::JSON::Kind::Int:
        return data::JSONValue(*value.intCase());
    case ai::JSON::Kind::Double: {
        const double number = *value.doubleCase();
        return std::isfinite(number) ? data::JSONValue(number) : data::JSONValue();
    }
    case ai::JSON::Kind::String:
        return data::JSONValue(wellFormed(*value.stringPointer()));
    case ai::JSON::Kind::Array: {
        data::JSONValue::Array out;
        out.reserve(value.items().size());
        for (const auto& item : value.items())
            out.push_back(dataValue(item));
        return data::JSONValue(std::move(out));
    }
    case ai::JSON::Kind::Object:
        return data::JSONValue(toData(*value.objectValue()));
    case ai::JSON::Kind::Null:
        break;
    }
    return data::JSONValue();
}

// `depth` counts the arrays and objects around `value`, as the AI reader counts them.
std::optional<ai::JSON> aiValue(const data::JSONValue& value, size_t depth);

std::optional<ai::JSONObject> aiObject(const data::JSONObject& object, size_t depth)
{
    std::vector<std::pair<std::string, ai::JSON>> pairs;
    pairs.reserve(object.members.size());
    for (const auto& member : object.members) {
        auto converted = aiValue(member.value, depth + 1);
        if (!converted)
            return std::nullopt;
        pairs.emplace_back(wellFormed(member.key), std::move(*converted));
    }
    return ai::JSONObject(std::move(pairs));
}

std::optional<ai::JSON> aiValue(const data::JSONValue& value, size_t depth)
{
    if (depth >= ai::JSON::MaxDepth)
        return std::nullopt;
    switch (value.kind()) {
    case data::JSONValue::Kind::Bool:
        return ai::JSON(*value.boolValue());
    case data::JSONValue::Kind::Number:
        // The number's text is one JSON number token; the AI reader decides int or double.
        return ai::JSON::parse(*value.numberText());
    case data::JSONValue::Kind::String:
        return ai::JSON(wellFormed(*value.stringValue()));
    case data::JSONValue::Kind::Time:
        return ai::JSON(value.timeValue()->jsonText());
    case data::JSONValue::Kind::Array: {
        ai::JSON::Array out;
        out.reserve(value.arrayValue()->size());
        for (const auto& item : *value.arrayValue()) {
            auto converted = aiValue(item, depth + 1);
            if (!converted)
                return std::nullopt;
            out.push_back(std::move(*converted));
        }
        return ai::JSON(std::move(out));
    }
    case data::JSONValue::Kind::Object: {
        auto object = aiObject(*value.objectValue(), depth);
        if (!object)
            return std::nullopt;
        return ai::JSON(std::move(*object));
    }
    case data::JSONValue::Kind::Null:
        break;
    }
    return ai::JSON();
}

} // namespace

data::JSONValue toData(const ai::JSON& value)
{
    return dataValue(value);
}

data::JSONObject toData(const ai::JSONObject& object)
{
    data::JSONObject out;
    out.members.reserve(object.count());
    // The AI object's keys are already distinct as the data model's set() compares them.
    for (const auto& member : object.members())
        out.members.emplace_back(wellFormed(member.key), dataValue(member.value));
    return out;
}

std::optional<ai::JSON> toAi(const data::JSONValue& value)
{
    return aiValue(value, 0);
}

std::optional<ai::JSONObject> toAi(const data::JSONObject& object)
{
    return aiObject(object, 0);
}

} // namespace JsonConversion

} // namespace ostrel::core
