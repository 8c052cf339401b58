// The AI tools' own configuration files, edited in place to add or take out our server entry:
// any JSON or TOML file either is refused or gets an edit after which our entry reads back
// with our command, and taking it out again leaves no entry of ours. The first byte picks the
// format.

#include "FuzzSupport.h"

#include "OstrelAppCore/Control/McpConnectEdits.h"

using namespace ostrel;
using namespace ostrel::core::McpConnect::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const ByteView bytes(data + 1, size - 1);
    constexpr std::string_view exe = "/usr/bin/ostrel";
    if (data[0] % 2 == 0) {
        (void)jsonCommand(bytes);
        const auto added = jsonAdding(bytes, exe);
        if (!added)
            return 0;
        if (jsonCommand(*added) != std::string(exe))
            __builtin_trap();
        const auto removed = jsonRemoving(*added);
        if (!removed || jsonCommand(*removed))
            __builtin_trap();
        return 0;
    }
    (void)tomlCommand(tomlLines(bytes));
    const auto added = tomlAdding(bytes, exe);
    if (!added)
        return 0;
    if (tomlCommand(tomlLines(*added)) != std::string(exe))
        __builtin_trap();
    const auto removed = tomlRemoving(*added);
    if (!removed || tomlCommand(tomlLines(*removed)))
        __builtin_trap();
    return 0;
}
