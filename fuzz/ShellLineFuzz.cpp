// The command line a person types, read by the completion engine and the linter: any line
// parses for either shell with every token inside the line, and any text escaped for a shell
// reads back as the same word.

#include "FuzzSupport.h"

#include "OstrelComplete/Shell/ShellParser.h"
#include "OstrelComplete/Text/TextUtil.h"

using namespace ostrel::complete;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const ShellKind shell = data[0] % 2 ? ShellKind::powerShell : ShellKind::posix;
    const Text line = fromUtf8(ostrel::fuzz::text(data + 1, size - 1));
    const auto cursor = int64_t(data[0] / 2) % (int64_t(line.size()) + 1);
    const ParsedLine parsed = ShellParser::parse(line, cursor, shell);
    for (const auto& segment : parsed.segments)
        for (const auto& token : segment->tokens())
            if (token->range().start < 0 || token->range().start > token->range().end
                || token->range().end > int64_t(line.size()))
                __builtin_trap();
    if (shell == ShellKind::posix) {
        const Text escaped = ShellParser::escape(line, shell);
        if (!line.empty() && ShellParser::unquote(escaped, shell) != line)
            __builtin_trap();
    }
    return 0;
}
