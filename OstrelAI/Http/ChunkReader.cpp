#include "OstrelAI/Http/ChunkReader.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Redactor.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cstring>

namespace ostrel::ai {

namespace {

std::string decoded(const char* bytes, size_t count)
{
    return platform::Text::repairUtf8(std::string_view(bytes, count));
}

Bytes asBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

ChunkReader::ChunkReader(Channel<Bytes> body) : m_body(std::move(body)) {}

std::optional<Bytes> ChunkReader::next(double idle, const CancelToken& cancel)
{
    try {
        auto chunk = withTimeout(idle, cancel, [&](const CancelToken& token) { return m_body.next(token); });
        if (!chunk)
            cancel.throwIfCancelled();
        else if ((m_received += chunk->size()) > MaxStream)
            overflow();
        return chunk;
    } catch (const TimedOut&) {
        throw AiError("Could not reach the provider: it took too long to answer", AiErrorKind::Unavailable);
    } catch (const TransportError& error) {
        throw AiError("Could not reach the provider: " + Redactor::redact(error.what()), AiErrorKind::Unavailable);
    }
}

void ChunkReader::take(Bytes chunk)
{
    if (m_start == m_buffer.size()) {
        m_buffer.assign(asChars(chunk));
        m_start = 0;
        return;
    }
    // Drop what was read before growing, so the buffer holds only what is still unread.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    // A long read takes its room once, for the most it may grow to: doubling into it left each
    // room before behind, resident, and a line of 8 MiB took three times that.
    const size_t needed = m_buffer.size() + chunk.size();
    if (needed > m_buffer.capacity() && needed - m_start > KeptRoom)
        m_buffer.reserve(std::max(needed, m_start + MaxRead + 2));
    m_buffer.append(asChars(chunk));
}

void ChunkReader::consume(size_t count)
{
    m_start += count;
    m_scanned = 0;
    if (m_start == m_buffer.size()) {
        m_start = 0;
        if (m_buffer.capacity() > KeptRoom)
            std::string().swap(m_buffer);
        else
            m_buffer.clear();
    } else if (m_buffer.capacity() > KeptRoom && buffered() <= KeptRoom) {
        // A long read is over: its room goes with it, or it stays held beside what is made of it.
        m_buffer = m_buffer.substr(m_start);
        m_start = 0;
    }
}

void ChunkReader::overflow()
{
    m_body.close();
    m_buffer.clear();
    m_start = m_scanned = 0;
    throw AiError("Could not reach the provider: it sent an answer too large to read", AiErrorKind::Unavailable);
}

Bytes ChunkReader::all(double idle, const CancelToken& cancel)
{
    Bytes result = asBytes(std::string_view(m_buffer).substr(m_start));
    std::string().swap(m_buffer);
    m_start = m_scanned = 0;
    while (auto chunk = next(idle, cancel)) {
        if (result.size() + chunk->size() > MaxRead)
            overflow();
        if (result.empty())
            result = std::move(*chunk);
        else
            result.insert(result.end(), chunk->begin(), chunk->end());
    }
    return result;
}

Bytes ChunkReader::upTo(size_t limit, double idle, const CancelToken& cancel)
{
    Bytes result = asBytes(std::string_view(m_buffer).substr(m_start));
    std::string().swap(m_buffer);
    m_start = m_scanned = 0;
    while (result.size() < limit) {
        auto chunk = next(idle, cancel);
        if (!chunk)
            return result;
        result.insert(result.end(), chunk->begin(), chunk->end());
    }
    result.resize(limit);
    m_body.close();
    return result;
}

std::optional<std::string> ChunkReader::line(double idle, const CancelToken& cancel)
{
    for (;;) {
        const char* from = m_buffer.data() + m_start;
        const size_t unread = buffered();
        const void* found = unread > m_scanned ? std::memchr(from + m_scanned, '\n', unread - m_scanned) : nullptr;
        if (found) {
            size_t length = size_t(static_cast<const char*>(found) - from);
            const size_t lineEnd = length + 1;
            if (length > 0 && from[length - 1] == '\r')
                --length;
            if (length > KeptRoom && unread - lineEnd <= KeptRoom)
                return takeLine(length, lineEnd);
            std::string text = decoded(from, length);
            consume(lineEnd);
            return text;
        }
        m_scanned = unread;
        if (unread > MaxRead)
            overflow();
        auto chunk = next(idle, cancel);
        if (!chunk) {
            if (unread == 0)
                return std::nullopt;
            std::string text = decoded(from, unread);
            consume(unread);
            return text;
        }
        take(std::move(*chunk));
    }
}

std::optional<Bytes> ChunkReader::bytes(int64_t count, double idle, const CancelToken& cancel)
{
    if (count <= 0)
        return Bytes{};
    const auto wanted = static_cast<size_t>(count);
    if (wanted > MaxRead)
        overflow();
    // Room for the frame, and for the start of the next that comes in its last chunk.
    if (buffered() < wanted && m_buffer.capacity() < m_start + wanted)
        m_buffer.reserve(m_start + wanted + FrameSlack);
    while (buffered() < wanted) {
        auto chunk = next(idle, cancel);
        if (!chunk) {
            if (buffered() == 0)
                return std::nullopt;
            throw AiError("Could not reach the provider: the answer was cut off", AiErrorKind::Unavailable);
        }
        take(std::move(*chunk));
    }
    Bytes out = asBytes(std::string_view(m_buffer).substr(m_start, wanted));
    consume(wanted);
    return out;
}

std::string ChunkReader::takeLine(size_t length, size_t lineEnd)
{
    // The buffer becomes the line where it stands; only what follows the line is copied, into a
    // buffer of its own.
    std::string text = std::move(m_buffer);
    m_buffer = text.substr(m_start + lineEnd);
    text.resize(m_start + length);
    text.erase(0, m_start);
    m_start = m_scanned = 0;
    if (!platform::Text::isValidUtf8(text))
        text = platform::Text::repairUtf8(text);
    return text;
}

} // namespace ostrel::ai
