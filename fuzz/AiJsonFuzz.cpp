// The AI layer's own strict JSON reader, which reads providers' answers, MCP messages and tool
// arguments: any bytes parse or give nothing, and what parses writes out as text that reads
// back and writes out the same. (A whole double is written without a fraction and reads back
// as an integer, so the texts are compared, not the values.)

#include "FuzzSupport.h"

#include "OstrelAI/Json/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using ostrel::ai::JSON;
    const auto value = JSON::parse(ostrel::ByteView(data, size));
    if (!value)
        return 0;
    const auto again = JSON::parse(value->text());
    if (!again || again->text() != value->text())
        __builtin_trap();
    return 0;
}
