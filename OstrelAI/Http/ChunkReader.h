#pragma once
// Reads one response body as raw chunks, text lines (for server-sent events) or exact byte
// counts (for binary frames). Every wait for more data has an idle limit: when no chunk comes in
// time the read fails with "Could not reach the provider: it took too long to answer" and the
// transfer is cancelled (the reader is then spent: later reads report the end). Transport
// failures met while streaming become AiErrors with secrets taken out of their text.
//
// Memory is bounded: one line and one whole-body read hold at most MaxRead bytes, and a body
// brings at most MaxStream; past that the read fails as too large and the transfer is
// cancelled. The largest answer read whole is a model list (a few hundred models with their
// descriptions: 1 to 2 MB); a streamed event is a piece of one answer. A long line is handed on
// as the buffer that gathered it, and the room of any other long read is given back once it is
// read, so what a caller makes of it is not held beside a copy. One consumer, one read at a time.

#include "OstrelAI/Http/AiTransport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::ai {

class ChunkReader {
public:
    static constexpr size_t MaxRead = 8u << 20;
    // The most one body may bring in all, a stream's every event together: the adapters gather a
    // tool call's arguments and a model's thinking from the events, and the answer's text bound
    // stops only the text. The longest answers a model streams come to some tens of MiB.
    static constexpr size_t MaxStream = 128u << 20;

    explicit ChunkReader(Channel<Bytes> body);

    // The next chunk as it arrived, absent at the end; leaves what line/bytes buffered alone.
    std::optional<Bytes> next(double idle, const CancelToken& cancel);
    // Everything still unread: the buffered bytes, then every remaining chunk.
    Bytes all(double idle, const CancelToken& cancel);
    // At most `limit` bytes of what is unread; the rest of the body is let go.
    Bytes upTo(size_t limit, double idle, const CancelToken& cancel);
    // The next line without its LF (and one CR before it), ill-formed UTF-8 as U+FFFD; absent at
    // the end. An unterminated last line comes back whole.
    std::optional<std::string> line(double idle, const CancelToken& cancel);
    // Exactly `count` bytes; absent when the body ends cleanly before any of them.
    std::optional<Bytes> bytes(int64_t count, double idle, const CancelToken& cancel);

private:
    // The most room the buffer keeps once what it held is read: a long line's room is let go.
    static constexpr size_t KeptRoom = 1u << 20;
    static constexpr size_t FrameSlack = 64u << 10;

    size_t buffered() const { return m_buffer.size() - m_start; }
    void take(Bytes chunk);
    void consume(size_t count);
    // A long line whose buffer holds little after it, taken as the buffer itself.
    std::string takeLine(size_t length, size_t lineEnd);
    [[noreturn]] void overflow();

    Channel<Bytes> m_body;
    std::string m_buffer;
    size_t m_start = 0;           // the read position in m_buffer
    size_t m_scanned = 0;         // bytes after m_start already searched for a line end
    size_t m_received = 0;        // bytes the body has brought so far
};

} // namespace ostrel::ai
