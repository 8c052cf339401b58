// The terminal emulator fed what a host sends, cut into chunks at any byte (so escape
// sequences and UTF-8 characters split across feeds), with resizes in between.

#include "FuzzSupport.h"

#include "OstrelTerminal/TerminalEmulator.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    ostrel::terminal::TerminalEmulator emulator(data[0] % 200 + 1, data[1] % 80 + 1);
    emulator.respond = [](const std::string&) {};
    emulator.titleChanged = [](const std::string&) {};
    size_t at = 2;
    while (at < size) {
        // A control byte: its low six bits are the next chunk's length, its top bit a resize.
        const uint8_t control = data[at++];
        if ((control & 0x80) && at + 1 < size) {
            emulator.resize(data[at] % 200 + 1, data[at + 1] % 80 + 1);
            at += 2;
        }
        const size_t length = std::min<size_t>(size - at, (control & 0x3F) + 1);
        emulator.feed(ostrel::fuzz::text(data + at, length));
        at += length;
    }
    return 0;
}
