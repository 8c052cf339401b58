// What a command run in the tab's shell printed for a generated argument, read in each of the
// formats: at most MaxValues values, each once, none empty or holding a control character.
// The first byte picks the format.

#include "FuzzSupport.h"

#include "OstrelComplete/Engine/ValueSources.h"

#include <set>

using namespace ostrel::complete;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    constexpr ValueFormat formats[] = {ValueFormat::lines, ValueFormat::firstWord, ValueFormat::described,
                                       ValueFormat::tabbed};
    ValueSource source;
    source.name = "fuzzed values";
    source.command = "true";
    source.format = formats[data[0] % 4];
    const auto values = ValueSources::read(source, ostrel::fuzz::text(data + 1, size - 1));
    if (values.size() > ValueSources::MaxValues)
        __builtin_trap();
    std::set<Text> seen;
    for (const auto& value : values) {
        if (value.name.empty() || !seen.insert(value.name).second)
            __builtin_trap();
        for (const char16_t c : value.name)
            if (c < 0x20 || c == 0x7f)
                __builtin_trap();
    }
    return 0;
}
