#include "OstrelPlatform/Utf8.h"

namespace ostrel::platform::Utf8 {

size_t validRun(const uint8_t* p, const uint8_t* end)
{
    const uint8_t* start = p;
    for (;;) {
        p += asciiRun(p, end);
        if (p == end)
            break;
        const Sequence sequence = sequenceAt(p, end);
        if (!sequence.wellFormed)
            break;
        p += sequence.length;
    }
    return static_cast<size_t>(p - start);
}

void appendRepaired(std::string_view text, std::string& out)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const size_t valid = validRun(p, end);
        out.append(reinterpret_cast<const char*>(p), valid);
        p += valid;
        if (p == end)
            break;
        out += Replacement;
        p += sequenceAt(p, end).length;
    }
}

} // namespace ostrel::platform::Utf8
