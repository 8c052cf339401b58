// The AI tools' own configuration files, edited in place to add or take out our server entry:
// any JSON or TOML file either is refused or gets an edit after which our entry reads back
// with our command, and taking it out again leaves no entry of ours (in JSON no member named
// exactly so: the status also counts the person's own entry under another letter case). The
// first byte picks the format.

#include "FuzzSupport.h"

#include "OstrelAppCore/Control/McpConnectEdits.h"
#include "OstrelData/JSONValue.h"

#include <algorithm>

using namespace ostrel;
using namespace ostrel::core::McpConnect::detail;

namespace {

// Whether the servers object the editor works on (the last member named exactly "mcpServers")
// still holds a member named exactly "ostrel".
bool keepsOurs(const Bytes& file)
{
    try {
        const auto root = data::JSONValue::parse(file);
        const auto* members = root.objectValue();
        if (!members)
            return false;
        const auto servers = std::find_if(members->members.rbegin(), members->members.rend(),
                                          [](const auto& m) { return m.key == "mcpServers"; });
        const auto* inside = servers == members->members.rend() ? nullptr : servers->value.objectValue();
        return inside && std::ranges::any_of(inside->members, [](const auto& m) { return m.key == "ostrel"; });
    } catch (const data::JSONValue::ParseError&) {
        return false;
    }
}

} // namespace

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
        if (!removed || keepsOurs(*removed))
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
