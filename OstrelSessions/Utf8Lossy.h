#pragma once
// Bytes from a peer read as UTF-8 text, each invalid sequence replaced by U+FFFD.

#include "OstrelPlatform/Bytes.h"

#include <string>

namespace ostrel::sessions {

std::string utf8Lossy(ByteView bytes);

} // namespace ostrel::sessions
