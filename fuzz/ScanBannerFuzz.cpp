// What a port on the network answered the LAN scanner: the SSH line found in it, while more may
// still come or once it has ended, and the system guessed from that line. A line found always
// begins with "SSH-".

#include "FuzzSupport.h"

#include "OstrelSessions/Scanner/LanScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view text = ostrel::fuzz::text(data + 1, size - 1);
    const auto line = ostrel::sessions::LanScanner::bannerLine(text, (data[0] & 1) != 0);
    if (!line)
        return 0;
    if (!line->starts_with("SSH-") || line->size() > text.size())
        __builtin_trap();
    (void)ostrel::sessions::LanScanner::guessSystem(*line);
    return 0;
}
