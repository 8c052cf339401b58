#pragma once
// Two connected ByteStreams inside one process, with no socket: each end reads one lane and
// writes the other. Closing either end closes both lanes, so both directions end for both
// ends; bytes already buffered can still be read. A cancelled reader wakes at once.

#include "OstrelPairing/ByteStream.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::pairing {

class PipeStream final : public ByteStream {
public:
    class Lane;

    static std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> makePair();

    PipeStream(std::shared_ptr<Lane> inbox, std::shared_ptr<Lane> outbox);
    Bytes read(size_t count, const platform::CancelToken& cancel = {}) override;
    void write(ByteView bytes, const platform::CancelToken& cancel = {}) override;
    void close() override;

private:
    std::shared_ptr<Lane> m_inbox;
    std::shared_ptr<Lane> m_outbox;
};

class PipeStream::Lane {
public:
    // A closed lane drops what is fed to it.
    void feed(ByteView bytes);
    Bytes wait(size_t count, const platform::CancelToken& cancel);
    void close();
    bool isClosed();

private:
    std::mutex m_mutex;   // guards the three fields below
    std::condition_variable_any m_changed;
    Bytes m_buffer;
    size_t m_start = 0;   // bytes of m_buffer already read
    bool m_closed = false;
};

} // namespace ostrel::pairing
