#include "OstrelSessions/Utf8StreamDecoder.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::sessions {

namespace {

bool isContinuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

// How many trailing bytes begin a character whose remaining bytes have not arrived yet.
size_t heldBack(const Bytes& bytes)
{
    const size_t n = bytes.size();
    size_t distance = 1;
    while (distance <= 4 && distance <= n && isContinuation(bytes[n - distance]))
        ++distance;
    if (distance > 4 || distance > n)
        return 0;                   // only continuation bytes: nothing can complete them
    const uint8_t lead = bytes[n - distance];
    if (lead >= 0xC0 && lead <= 0xDF && distance == 1)
        return 1;
    if (lead >= 0xE0 && lead <= 0xEF && distance <= 2)
        return distance;
    if (lead >= 0xF0 && lead <= 0xF7 && distance <= 3)
        return distance;
    return 0;
}

} // namespace

std::string Utf8StreamDecoder::decode(ByteView bytes)
{
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    const size_t ready = m_pending.size() - heldBack(m_pending);
    if (ready == 0)
        return {};
    std::string text = platform::Text::repairUtf8(
        std::string_view(reinterpret_cast<const char*>(m_pending.data()), ready));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(ready));
    return text;
}

std::string Utf8StreamDecoder::finish()
{
    if (m_pending.empty())
        return {};
    std::string text = platform::Text::repairUtf8(
        std::string_view(reinterpret_cast<const char*>(m_pending.data()), m_pending.size()));
    m_pending.clear();
    return text;
}

} // namespace ostrel::sessions
