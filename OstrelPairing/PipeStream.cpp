#include "OstrelPairing/PipeStream.h"

#include "OstrelPairing/TransferError.h"

namespace ostrel::pairing {

std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> PipeStream::makePair()
{
    auto a = std::make_shared<Lane>();
    auto b = std::make_shared<Lane>();
    return {std::make_shared<PipeStream>(a, b), std::make_shared<PipeStream>(b, a)};
}

PipeStream::PipeStream(std::shared_ptr<Lane> inbox, std::shared_ptr<Lane> outbox)
    : m_inbox(std::move(inbox)), m_outbox(std::move(outbox))
{
}

Bytes PipeStream::read(size_t count, const platform::CancelToken& cancel)
{
    if (count == 0)
        return {};
    return m_inbox->wait(count, cancel);
}

void PipeStream::write(ByteView bytes, const platform::CancelToken&)
{
    if (m_outbox->isClosed() || m_inbox->isClosed())
        throw TransferException(TransferError::connectionLost);
    m_outbox->feed(bytes);
}

void PipeStream::close()
{
    m_inbox->close();
    m_outbox->close();
}

void PipeStream::Lane::feed(ByteView bytes)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    }
    m_changed.notify_all();
}

Bytes PipeStream::Lane::wait(size_t count, const platform::CancelToken& cancel)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (cancel.isCancelled())
            throw CancelledError("The operation was cancelled.");
        if (m_buffer.size() - m_start >= count) {
            Bytes out(m_buffer.begin() + static_cast<ptrdiff_t>(m_start),
                      m_buffer.begin() + static_cast<ptrdiff_t>(m_start + count));
            m_start += count;
            // Drop what was read once it outweighs what is left, so the buffer never holds
            // more than twice the unread bytes.
            if (m_start * 2 >= m_buffer.size()) {
                m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<ptrdiff_t>(m_start));
                m_start = 0;
            }
            return out;
        }
        if (m_closed)
            throw TransferException(TransferError::connectionLost);
        m_changed.wait(lock, cancel.stopToken(), [&] { return m_closed || m_buffer.size() - m_start >= count; });
    }
}

void PipeStream::Lane::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool PipeStream::Lane::isClosed()
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace ostrel::pairing
