// Completion specifications as the store reads them: a gzip member whose body is the lenient
// JSON of one command. Any bytes unpack or give nothing; any JSON gives a command (or, only for
// bytes that are not JSON, the reader's parse error). The first byte picks gzip or JSON.

#include "FuzzSupport.h"

#include "OstrelComplete/Specs/Gzip.h"
#include "OstrelComplete/Specs/SpecJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::complete;
    if (size < 1)
        return 0;
    const std::string_view bytes = ostrel::fuzz::text(data + 1, size - 1);
    std::optional<std::string> json = std::string(bytes);
    if (data[0] % 2 == 0)
        json = Gzip::unpack(bytes);
    if (!json)
        return 0;
    try {
        if (!SpecJson::parse(*json))
            __builtin_trap();
    } catch (const ostrel::data::JSONValue::ParseError&) {
    }
    return 0;
}
