#include "OstrelSessions/Utf8StreamDecoder.h"

#include "OstrelPlatform/Utf8.h"

namespace ostrel::sessions {

namespace {

namespace Utf8 = platform::Utf8;

// How many trailing bytes begin a character whose remaining bytes have not arrived yet: only a
// start the platform's decoder could still complete, so a byte that can never begin one (C0,
// C1, F5 and up) or a start already broken ("E0 80") comes out as U+FFFD at once.
size_t heldBack(ByteView bytes)
{
    return Utf8::cutTail(bytes.data(), bytes.data() + bytes.size());
}

std::string_view chars(ByteView bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

std::string Utf8StreamDecoder::decode(ByteView bytes)
{
    std::string text;
    text.reserve(bytes.size() + m_pending.size());
    if (bytes.size() < 4) {
        // Too short to tell the held-back end from this read alone.
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
        const size_t ready = m_pending.size() - heldBack(m_pending);
        Utf8::appendRepaired(chars(ByteView(m_pending).first(ready)), text);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(ready));
        return text;
    }
    // The read decides what is held back (its last four bytes are all that counts); a start
    // held from the read before takes what it waits for from the front of this one.
    size_t from = 0;
    if (!m_pending.empty()) {
        uint8_t joined[8];
        const size_t held = m_pending.size();
        std::copy(m_pending.begin(), m_pending.end(), joined);
        std::copy(bytes.begin(), bytes.begin() + 4, joined + held);
        size_t at = 0;
        while (at < held) {
            const Utf8::Sequence sequence = Utf8::sequenceAt(joined + at, joined + held + 4);
            if (sequence.wellFormed)
                text.append(reinterpret_cast<const char*>(joined + at), sequence.length);
            else
                text += Utf8::Replacement;
            at += sequence.length;
        }
        from = at - held;
        m_pending.clear();
    }
    const size_t keep = heldBack(bytes);
    Utf8::appendRepaired(chars(bytes.subspan(from, bytes.size() - keep - from)), text);
    m_pending.assign(bytes.end() - static_cast<ptrdiff_t>(keep), bytes.end());
    return text;
}

std::string Utf8StreamDecoder::finish()
{
    std::string text;
    Utf8::appendRepaired(chars(m_pending), text);
    m_pending.clear();
    return text;
}

} // namespace ostrel::sessions
