#pragma once
// Conversion between the data model's JSON and the AI layer's, value for value, with no text
// in between. Each direction gives what writing the value and reading the text back with the
// other type's reader would give, under the target type's rules: an AI value reads numbers as
// int or double and refuses nesting of 200 or more, and a data value keeps numbers as text.
// Pure functions.

#include "OstrelAI/Json/JSON.h"
#include "OstrelData/JSONValue.h"

#include <optional>

namespace ostrel::core {

namespace JsonConversion {
    // An int as its decimal text, a double by the data model's double-to-number rule, except
    // that a non-finite double (which the AI writer writes as null) is null. Text that is not
    // valid UTF-8 is repaired. Never fails: the data model's values have no depth limit.
    data::JSONValue toData(const ai::JSON& value);
    data::JSONObject toData(const ai::JSONObject& object);

    // A number's text read by the AI reader's number rule (integer text within 64 bits is an
    // int, anything else a double); a time is its JSON text; text that is not valid UTF-8 is
    // repaired; a repeated key keeps its first place and its last value. Absent when the
    // value nests as deeply as the AI reader refuses.
    std::optional<ai::JSON> toAi(const data::JSONValue& value);
    std::optional<ai::JSONObject> toAi(const data::JSONObject& object);
} // namespace JsonConversion

} // namespace ostrel::core
