#pragma once
// Decodes terminal output that arrives in chunks: a character split across two reads comes out
// whole with the second, and invalid bytes come out as U+FFFD as soon as they can be judged, so
// they never stall the stream. One decoder per session, used only on the queue that reads.

#include "OstrelPlatform/Bytes.h"

#include <string>

namespace ostrel::sessions {

class Utf8StreamDecoder {
public:
    std::string decode(ByteView bytes);
    // At the end of the stream: a character still waiting for its last bytes never gets them,
    // so it comes out as U+FFFD; empty when nothing waits.
    std::string finish();

private:
    Bytes m_pending;
};

} // namespace ostrel::sessions
