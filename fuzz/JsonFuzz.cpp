// The JSON reader: any bytes either parse or fail with its error, and what parses writes out
// as text that reads back to the same value; a copy of the bytes given to the reader reads the
// same, or fails the same. Read with a member filter, the same bytes give the same top-level
// members less those refused (or the same error, the members left out checked as those kept);
// held to a small budget, the same value or a refusal.

#include "FuzzSupport.h"

#include "OstrelData/JSONValue.h"

using ostrel::data::JSONObject;
using ostrel::data::JSONValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto refused = [](std::string_view key) { return !key.empty() && (key.front() & 1); };
    const JSONValue::MemberFilter keep = [&](std::string_view key) { return !refused(key); };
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
        // A member left out is checked as one kept is: the same fault at the same byte, unless
        // the fault is the whole tree's size.
        if (takenFault.find("too much memory") != std::string::npos)
            return 0;
        try {
            JSONValue::parse(ostrel::ByteView(data, size), keep);
        } catch (const JSONValue::ParseError& filtered) {
            if (filtered.description() == takenFault)
                return 0;
        }
        __builtin_trap();
    }
    if (!takenFault.empty() || !(taken == value) || taken.text() != value.text())
        __builtin_trap();
    const std::string written = value.text();
    if (!(JSONValue::parse(written) == value))
        __builtin_trap();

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
