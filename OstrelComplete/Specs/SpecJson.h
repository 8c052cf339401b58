#pragma once
// The lenient reader of specification files. Any well-formed JSON document is accepted: a value
// of the wrong type counts as absent, a non-object entry of an array still yields an entry with
// every field at its default, and only JSON true sets a flag (with the two option exceptions).

#include "OstrelComplete/Specs/SpecModel.h"
#include "OstrelData/JSONValue.h"

#include <string_view>

namespace ostrel::complete::SpecJson {

// Throws data::JSONValue::ParseError only when the bytes are not JSON.
SpecCommandPtr parse(std::string_view bytes);

SpecCommandPtr command(const data::JSONValue& value);
SpecOptionPtr option(const data::JSONValue& value);
SpecArgPtr arg(const data::JSONValue& value);

// Key readers over an optional object; keys match exactly, the last of repeated keys wins.
const data::JSONValue* member(const data::JSONObject* object, std::string_view key);
std::vector<Text> strings(const data::JSONObject* object, std::string_view key);
std::optional<Text> str(const data::JSONObject* object, std::string_view key);
bool boolean(const data::JSONObject* object, std::string_view key);
bool isTrue(const data::JSONValue* value);

} // namespace ostrel::complete::SpecJson
