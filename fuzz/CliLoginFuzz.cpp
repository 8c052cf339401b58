// What a plan program prints while it signs in, in pieces of any size: the sign-in page's
// address, passed on only when it is an https one, and the code the person enters there. The
// first byte of each piece says how long it is.

#include "FuzzSupport.h"

#include "OstrelAI/Cli/CliLogin.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ostrel::ai::CliLoginOutput output;
    size_t at = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(size - at - 1, data[at] % 64 + 1);
        output.note(ostrel::fuzz::text(data + at + 1, length));
        at += 1 + length;
        if (output.url() && !output.url()->starts_with("https://"))
            __builtin_trap();
        if (output.code() && output.code()->find('-') == std::string::npos)
            __builtin_trap();
    }
    if (output.text().size() > 64 * 1024)
        __builtin_trap();
    (void)output.lastLine();
    return 0;
}
