// What a terminal tab showed while a command an AI tool asked for ran: the marks that say it
// ended and with which status, and its output between them. Any text, holding the nonce or
// not, whole or cut anywhere, gives an answer or none.

#include "FuzzSupport.h"

#include "OstrelAppCore/Control/ControlCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr std::string_view nonce = "0123abcdef";
    const std::string_view text = ostrel::fuzz::text(data, size);
    const auto finished = ostrel::core::ControlCommand::finished(text, nonce);
    const std::string output = ostrel::core::ControlCommand::output(text, nonce);
    // The marks' own bytes never reach the output a tool is given.
    if (output.find("\x1b]1337;OstrelStart=0123abcdef\x07") != std::string::npos)
        __builtin_trap();
    if (finished && finished->output.find("\x1b]1337;OstrelDone=0123abcdef;") != std::string::npos)
        __builtin_trap();
    return 0;
}
