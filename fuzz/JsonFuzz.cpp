// The JSON reader: any bytes either parse or fail with its error, and what parses writes out
// as text that reads back to the same value; a copy of the bytes given to the reader reads the
// same, or fails the same. Read with a member filter, the same bytes give the same top-level
// members less those refused (or the same error); held to a small budget, the same value or a
// refusal.

#include "FuzzSupport.h"

#include "OstrelData/JSONValue.h"

using ostrel::data::JSONObject;
using ostrel::data::JSONValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string given(reinterpret_cast<const char*>(data), size);
    std::string takenFault;
    JSONValue taken;
    try {
        taken = JSONValue::parseTaking(std::move(given));
    } catch (const JSONValue::ParseError& error) {
        takenFault = error.description();
    }
    JSONValue value;
    try {
        value = JSONValue::parse(ostrel::ByteView(data, size));
    } catch (const JSONValue::ParseError& error) {
        if (error.description() != takenFault)
            __builtin_trap();
        return 0;
    }
    if (!takenFault.empty() || !(taken == value) || taken.text() != value.text())
        __builtin_trap();
    const std::string written = value.text();
    if (!(JSONValue::parse(written) == value))
        __builtin_trap();

    const auto refused = [](std::string_view key) { return !key.empty() && (key.front() & 1); };
    const JSONValue::MemberFilter keep = [&](std::string_view key) { return !refused(key); };
    JSONValue kept = JSONValue::parse(ostrel::ByteView(data, size), keep);
    if (JSONObject* object = value.objectValue()) {
        erase_if(object->members, [&](const JSONObject::Member& member) { return refused(member.key); });
    }
    if (!(kept == value))
        __builtin_trap();
    try {
        if (!(JSONValue::parseWithin(ostrel::ByteView(data, size), size * 4) == taken))
            __builtin_trap();
    } catch (const JSONValue::ParseError&) {
    }
    return 0;
}
