// The JSON reader: any bytes either parse or fail with its error, and what parses writes out
// as text that reads back to the same value.

#include "FuzzSupport.h"

#include "OstrelData/JSONValue.h"

using ostrel::data::JSONValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSONValue value;
    try {
        value = JSONValue::parse(ostrel::ByteView(data, size));
    } catch (const JSONValue::ParseError&) {
        return 0;
    }
    const std::string written = value.text();
    if (!(JSONValue::parse(written) == value))
        __builtin_trap();
    return 0;
}
