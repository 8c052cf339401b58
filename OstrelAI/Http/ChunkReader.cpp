#include "OstrelAI/Http/ChunkReader.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Redactor.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cstring>

namespace ostrel::ai {

namespace {

std::string decoded(const uint8_t* bytes, size_t count)
{
    return platform::Text::repairUtf8(std::string_view(reinterpret_cast<const char*>(bytes), count));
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
        m_buffer = std::move(chunk);
        m_start = 0;
        return;
    }
    // Drop what was read before growing, so the buffer holds only what is still unread.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), chunk.begin(), chunk.end());
}

void ChunkReader::consume(size_t count)
{
    m_start += count;
    m_scanned = 0;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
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
    Bytes result(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start), m_buffer.end());
    m_buffer.clear();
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
    Bytes result(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start), m_buffer.end());
    m_buffer.clear();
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
        const uint8_t* from = m_buffer.data() + m_start;
        const size_t unread = buffered();
        const void* found = unread > m_scanned ? std::memchr(from + m_scanned, '\n', unread - m_scanned) : nullptr;
        if (found) {
            size_t length = size_t(static_cast<const uint8_t*>(found) - from);
            const size_t lineEnd = length + 1;
            if (length > 0 && from[length - 1] == '\r')
                --length;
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
    while (buffered() < wanted) {
        auto chunk = next(idle, cancel);
        if (!chunk) {
            if (buffered() == 0)
                return std::nullopt;
            throw AiError("Could not reach the provider: the answer was cut off", AiErrorKind::Unavailable);
        }
        take(std::move(*chunk));
    }
    const auto start = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start);
    Bytes out(start, start + static_cast<std::ptrdiff_t>(wanted));
    consume(wanted);
    return out;
}

} // namespace ostrel::ai
