// A telnet server's negotiation, in chunks of any size, with window size changes between.

#include "FuzzSupport.h"

#include "OstrelSessions/Stream/TelnetProtocol.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ostrel::sessions::TelnetProtocol protocol("xterm-256color", 80, 24);
    size_t at = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        if (control & 0x80)
            (void)protocol.setWindowSize(control % 300, (control >> 1) % 100);
        const size_t length = std::min<size_t>(size - at, (control & 0x3F) + 1);
        ostrel::Bytes text, replies;
        protocol.process(ostrel::ByteView(data + at, length), text, replies);
        if (text.size() > length)
            __builtin_trap();
        at += length;
    }
    return 0;
}
