// The event JSON Claude Code writes on the phone hook's standard input: any text gives an
// answer or none (with no application to ask here, none once the input has been read), and any
// tool input gives a question to show.

#include "FuzzSupport.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/Phone/ClaudeHook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel;
    const std::string input(fuzz::text(data, size));
    (void)core::ClaudeHook::answer(input, std::string("/nonexistent/ostrel-fuzz/control.sock"));
    if (const auto event = ai::JSON::parse(input)) {
        const std::string tool = (*event)["tool_name"].str().value_or("Bash");
        if (core::ClaudeHook::describe(tool, (*event)["tool_input"].pointer()).title.empty())
            __builtin_trap();
    }
    return 0;
}
