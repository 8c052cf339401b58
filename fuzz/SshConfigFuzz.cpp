// ~/.ssh/config as another program (or a person) wrote it: any text parses to some clients or
// is refused as asking too much work for its size, and each line's words come from its own text.

#include "FuzzSupport.h"

#include "OstrelSessions/Import/SshConfigParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::sessions;
    const std::string_view text = ostrel::fuzz::text(data, size);
    try {
        for (const auto& client : SshConfigParser::parse(text, std::string("/home/fuzz")))
            (void)client;
    } catch (const SshConfigTooCostly&) {
    }
    const size_t newline = text.find('\n');
    (void)SshConfigParser::tokenize(text.substr(0, newline));
    (void)SshConfigParser::expandPath(text.substr(0, newline), "/home/fuzz", "alias", "host", std::string("user"));
    return 0;
}
