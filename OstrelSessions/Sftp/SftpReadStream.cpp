#include "OstrelSessions/Sftp/SftpReadStream.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelSessions/Sftp/SftpTurns.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include <algorithm>
#include <utility>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;
using Answer = SftpPipeline::Answer;

using namespace SftpTurns;
// Reads in flight at first when the size is not known, so a small file is not asked for
// megabytes past its end; the window doubles with what arrives.
constexpr int64_t FirstReads = 4;

} // namespace

// One read asked of the server and its data, which the caller takes from `taken` on.
struct SftpReadStream::Piece {
    uint32_t id = 0;
    int64_t offset = 0;
    int64_t length = 0;
    Bytes data;
    size_t taken = 0;
    bool answered = false;
    bool end = false;       // the server said the file ends at `offset`
};

SftpReadStream::SftpReadStream(Private, SftpClient& client, std::string path, int64_t offset,
                               const CancelToken& cancel, int64_t expected)
    : m_connection(client.connection()), m_client(client), m_path(std::move(path)), m_cancel(cancel),
      m_next(std::max<int64_t>(offset, 0)), m_expectedEnd(expected >= 0 ? m_next + expected : -1), m_listedSome(expected > 0),
      m_quietSince(Clock::now())
{
    m_silenceLimit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_connection->options().operationTimeout));
}

SftpReadStream::~SftpReadStream()
{
    close();
}

std::shared_ptr<SftpReadStream> SftpReadStream::open(SftpClient& client, const std::string& path, int64_t offset,
                                                     const CancelToken& cancel, int64_t expected)
{
    cancel.throwIfCancelled();
    auto stream = std::make_shared<SftpReadStream>(Private{}, client, path, offset, cancel, expected);
    // The stream's state is looked at only on the queue: the channel's other users run its
    // handlers there whenever they move it.
    for (;;) {
        enum class Outcome : uint8_t { open, noChannel, failed, again } outcome = Outcome::again;
        std::string failure;
        bool notFound = false;
        try {
            stream->m_connection->perform([&] {
                if (!stream->m_open && !stream->m_failure)
                    stream->slice(true);
                // A read's failure is the reader's to hear, from read(), like any other.
                if (stream->m_noChannel) {
                    outcome = Outcome::noChannel;
                } else if (stream->m_open) {
                    outcome = Outcome::open;
                } else if (stream->m_failure) {
                    outcome = Outcome::failed;
                    failure = *stream->m_failure;
                    notFound = stream->m_notFound;
                }
            });
        } catch (const std::exception&) {
            outcome = Outcome::failed;
            failure = CopyFailure::connectionLost;
        }
        switch (outcome) {
        case Outcome::open:
            return stream;
        case Outcome::noChannel:
            return nullptr;
        case Outcome::failed:
            throw RemoteFileError(failure, notFound);
        case Outcome::again:
            cancel.throwIfCancelled();
            break;
        }
    }
}

std::optional<Bytes> SftpReadStream::read(size_t upTo)
{
    upTo = std::max<size_t>(upTo, 1);
    if (m_closed)
        throw RemoteFileError("'" + m_path + "' is closed.");
    for (;;) {
        Bytes out;
        bool atEnd = false;
        std::optional<std::string> failure;
        try {
            m_connection->perform([&] {
                // As much as was asked, gathered for a slice at most: a caller that comes back
                // for every answer leaves the channel unread between its visits.
                const auto until = Clock::now() + Slice;
                take(out, upTo);
                while (out.size() < upTo && !m_atEnd && !m_failure && !m_cancel.isCancelled()
                       && (out.empty() || Clock::now() < until)) {
                    slice(false);
                    take(out, upTo);
                }
                atEnd = m_atEnd;
                failure = m_failure;
            });
        } catch (const std::exception&) {
            failure = CopyFailure::connectionLost;
        }
        if (!out.empty())
            return out;
        if (atEnd)
            return std::nullopt;
        if (failure)
            throw RemoteFileError(*failure);
        m_cancel.throwIfCancelled();
    }
}

void SftpReadStream::take(Bytes& out, size_t upTo)
{
    while (!m_pieces.empty() && m_pieces.front()->answered && out.size() < upTo) {
        Piece& piece = *m_pieces.front();
        if (piece.end) {
            endAt(piece.offset);
            return;
        }
        const size_t left = piece.data.size() - piece.taken;
        const size_t count = std::min(upTo - out.size(), left);
        if (out.empty() && piece.taken == 0 && count == left)
            out = std::move(piece.data);
        else
            out.insert(out.end(), piece.data.begin() + ptrdiff_t(piece.taken),
                       piece.data.begin() + ptrdiff_t(piece.taken + count));
        piece.taken += count;
        if (count == left) {
            m_inFlight -= piece.length;
            m_pieces.pop_front();
        }
    }
}

bool SftpReadStream::ready() const
{
    if (m_failure)
        return true;
    if (m_pieces.empty() || !m_pieces.front()->answered)
        return false;
    const Piece& front = *m_pieces.front();
    return !front.end || m_sizeAtEnd || (m_expectedEnd >= 0 && front.offset >= m_expectedEnd);
}

// Reads in flight were answered before the file was cut and those after it found its new end,
// so a file cut while read ends where it was never long: only its size then tells. A copy of it
// would be a file that never was, taking the old one's place.
void SftpReadStream::endAt(int64_t offset)
{
    // At the listed end: nothing was cut below it.
    if (m_expectedEnd >= 0 && offset >= m_expectedEnd)
        m_sizeAtEnd = -1;
    if (!m_sizeAtEnd) {
        if (!m_sizeId)
            askSize();
        return;
    }
    // A file of the kernel's (/proc) says it is empty however much it gives: only one that was
    // longer is taken as cut.
    if (*m_sizeAtEnd >= 0 && *m_sizeAtEnd < offset && (*m_sizeAtEnd > 0 || m_listedSome)) {
        fail("'" + m_path + "' became shorter while it was copied.");
        return;
    }
    m_atEnd = true;
}

void SftpReadStream::askSize()
{
    const uint32_t id = m_pipe->nextId();
    m_sizeId = id;
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Fstat, id);
    writer.string(m_handle);
    writer.finish();
    m_quietSince = Clock::now();
    m_pipe->expect(id, [this](Answer& answer) {
        m_quietSince = Clock::now();
        m_sizeAtEnd = -1;   // unknown: the end found stands
        if (answer.type != SftpWire::Attrs)
            return;
        const SftpWire::Attributes attributes = answer.fields.attributes();
        if (answer.fields.ok() && attributes.size)
            m_sizeAtEnd = int64_t(*attributes.size);
    });
}

bool SftpReadStream::slice(bool opening)
{
    try {
        if (!m_pipe && !(m_pipe = m_client.pipeline(m_cancel))) {
            m_noChannel = true;
            return true;
        }
    } catch (const CancelledError&) {
        return true;    // while the channel opened: nothing was asked yet, and the caller stops
    }
    const auto end = Clock::now() + Slice;
    for (;;) {
        if (m_cancel.isCancelled())
            return true;
        if (!m_openSent)
            sendOpen();
        if (!opening)
            feed();
        const bool moved = m_pipe->step();
        if (m_pipe->failure())
            fail(*m_pipe->failure());
        if (m_failure)
            return true;
        if (opening && m_open)
            return true;
        // Everything that came is taken in before the caller gets it.
        const bool done = !opening && ready();
        if ((done && !moved) || Clock::now() >= end)
            return done;
        if (Clock::now() - std::max(m_pipe->lastHeard(), m_quietSince) > m_silenceLimit) {
            fail(CopyFailure::serverSilent);
            return true;
        }
        if (!moved) {
            try {
                m_connection->waitSocket(std::min(end, Clock::now() + 50ms), m_cancel);
            } catch (const SshTimeout&) {
            }
        }
    }
}

void SftpReadStream::sendOpen()
{
    m_openSent = true;
    m_openId = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_path.size()), SftpWire::Open, m_openId);
    writer.string(m_path).u32(SftpWire::OpenRead);
    writer.attributes(SftpWire::Attributes{});
    writer.finish();
    m_quietSince = Clock::now();
    m_pipe->expect(m_openId, [this](Answer& answer) {
        m_quietSince = Clock::now();
        if (answer.type == SftpWire::Handle) {
            m_handle = std::string(answer.fields.string());
            m_open = answer.fields.ok();
            if (!m_open)
                fail(CopyFailure::connectionLost);
            return;
        }
        const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
        m_notFound = status == SftpWire::NoSuchFile || status == 10;     // 10: no such path
        fail("Cannot open '" + m_path + "': " + SftpWire::statusReason(status) + ".");
    });
}

void SftpReadStream::feed()
{
    if (!m_open || m_endSeen || m_failure || m_closed)
        return;
    const auto readLength = int64_t(m_pipe->readLength());
    for (;;) {
        if (m_expectedEnd >= 0) {
            // Up to the listed end, and one read past it that finds the real end in the same
            // round trip.
            if (m_next > m_expectedEnd || m_inFlight >= ReadWindow)
                return;
        } else if (m_inFlight >= std::clamp(2 * m_arrived, FirstReads * readLength, ReadWindow)) {
            return;
        }
        sendRead(m_pieces.end(), m_next, readLength);
        m_next += readLength;
    }
}

void SftpReadStream::sendRead(std::deque<std::unique_ptr<Piece>>::iterator before, int64_t offset, int64_t length)
{
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Read, id);
    writer.string(m_handle).u64(uint64_t(offset)).u32(uint32_t(length));
    writer.finish();
    auto owned = std::make_unique<Piece>();
    Piece* piece = owned.get();
    piece->id = id;
    piece->offset = offset;
    piece->length = length;
    m_pieces.insert(before, std::move(owned));
    m_inFlight += length;
    m_pipe->expect(id, [this, piece](Answer& answer) {
        m_quietSince = Clock::now();
        piece->answered = true;
        if (answer.type == SftpWire::Data) {
            const auto got = int64_t(answer.dataLength);
            if (got == 0) {
                fail("The server sent no data for a read of '" + m_path + "', so the read was stopped.");
                return;
            }
            m_arrived += got;
            // The file is longer than listed: on as for a file of unknown size.
            if (m_expectedEnd >= 0 && piece->offset + got > m_expectedEnd)
                m_expectedEnd = -1;
            if (got < piece->length) {
                // A short answer: the rest is asked again, right behind it, and finds the end
                // if the file ends there.
                const int64_t rest = piece->length - got;
                m_inFlight -= rest;
                piece->length = got;
                const auto at = std::find_if(m_pieces.begin(), m_pieces.end(),
                                             [piece](const auto& each) { return each.get() == piece; });
                if (at != m_pieces.end())
                    sendRead(std::next(at), piece->offset + got, rest);
            }
            return;
        }
        if (answer.type == SftpWire::Status && answer.status == SftpWire::EndOfFile) {
            piece->end = true;
            m_endSeen = true;
            return;
        }
        const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
        // A read the server refuses is never about writing, nor about its disk.
        if (status == SftpWire::Failure)
            fail("The server could not read '" + m_path + "'.");
        else if (status == SftpWire::PermissionDenied)
            fail("The server refused permission to read '" + m_path + "'.");
        else
            fail(CopyFailure::fromStatus(status));
    }, [piece](size_t at, ByteView data) {
        if (at == 0)
            piece->data.reserve(size_t(piece->length));
        piece->data.insert(piece->data.end(), data.begin(), data.end());
    }, size_t(length));
}

void SftpReadStream::fail(std::string sentence)
{
    if (!m_failure)
        m_failure = std::move(sentence);
}

void SftpReadStream::close() noexcept
{
    if (m_closed)
        return;
    m_closed = true;
    release();
    m_pieces.clear();
}

// Every request is forgotten, since their handlers point into the stream; a handle still open
// is closed without waiting for the answer, and the channel is let go on the queue.
void SftpReadStream::release() noexcept
{
    if (!m_pipe)
        return;
    try {
        m_connection->perform([&] {
            if (m_open && !m_pipe->failure()) {
                const uint32_t id = m_pipe->nextId();
                SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Close, id);
                writer.string(m_handle);
                writer.finish();
                m_pipe->expect(id, {});
                m_pipe->step();
            }
            if (m_openSent)
                m_pipe->forget(m_openId);
            for (const auto& piece : m_pieces)
                m_pipe->forget(piece->id);
            if (m_sizeId && !m_sizeAtEnd)
                m_pipe->forget(*m_sizeId);
            m_pipe.reset();
        });
    } catch (const std::exception&) {
        m_connection->queue().async([held = std::move(m_pipe)] {});
    }
}

} // namespace ostrel::sessions
