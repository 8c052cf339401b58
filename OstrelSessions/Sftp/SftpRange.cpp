#include "OstrelSessions/Sftp/SftpRange.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelSessions/Sftp/SftpTurns.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;
using Answer = SftpPipeline::Answer;

// Bytes asked for or sent and not yet answered: enough that the server never waits for a
// request, little enough that a cancel's last answers come soon.
constexpr int64_t ReadWindow = int64_t{16} << 20;
constexpr int64_t WriteWindow = int64_t{8} << 20;
using namespace SftpTurns;

class Mover {
public:
    Mover(SftpClient& client, std::string remotePath, const SftpRange::Take& take, const CancelToken& cancel)
        : m_client(client), m_connection(*client.connection()), m_path(std::move(remotePath)), m_take(take),
          m_cancel(cancel)
    {
        m_silenceLimit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(m_connection.options().operationTimeout));
    }

    ReplacingFileSink* into = nullptr;      // a download's local file
    int fd = -1;                            // an upload's local file
    std::string localPath;

    bool run(const SftpRange::Moved& moved);

private:
    bool upload() const { return into == nullptr; }
    bool finished() const { return m_noChannel || m_failure || m_cancelled || m_closed; }
    void slice();
    void feed();
    void expect(uint32_t id, std::function<void(Answer&)> onAnswer, SftpPipeline::OnData onData = {},
                size_t dataLimit = 0);
    void sendOpen();
    void sendRead(int64_t offset, int64_t length);
    void sendWrite();
    void sendClose();
    void writeRefused(uint32_t status);
    void fail(std::string sentence);
    void release() noexcept;

    SftpClient& m_client;
    SshConnection& m_connection;
    std::string m_path;
    const SftpRange::Take& m_take;
    int64_t m_next = 0;                 // where the next request starts, in the range [.., m_end)
    int64_t m_end = 0;
    int64_t m_length = 0;               // of every range taken
    bool m_takenAll = false;
    const CancelToken& m_cancel;
    std::shared_ptr<SftpPipeline> m_pipe;
    std::vector<uint32_t> m_ids;        // every request made, so none outlives the range
    std::string m_handle;
    bool m_openSent = false;
    bool m_open = false;
    bool m_closeSent = false;
    bool m_closed = false;
    bool m_noChannel = false;
    bool m_cancelled = false;
    bool m_askingRoom = false;          // a write was refused: is the server's disk full?
    int64_t m_done = 0;                 // bytes in place
    int64_t m_inFlight = 0;
    int64_t m_unreported = 0;
    size_t m_answers = 0;
    std::optional<std::string> m_failure;
    std::optional<std::string> m_localFailure;
    Clock::duration m_silenceLimit;
    Clock::time_point m_quietSince = Clock::now();
};

bool Mover::run(const SftpRange::Moved& moved)
{
    m_cancel.throwIfCancelled();
    try {
        while (!finished()) {
            m_connection.perform([&] { slice(); });
            if (m_unreported > 0 && moved)
                moved(std::exchange(m_unreported, 0));
        }
    } catch (const std::exception&) {
        fail(CopyFailure::connectionLost);
    }
    release();
    if (m_noChannel)
        return false;
    if (m_cancelled)
        m_cancel.throwIfCancelled();
    if (m_failure)
        throw RemoteFileError(*m_failure);
    return true;
}

void Mover::slice()
{
    try {
        if (!m_pipe && !(m_pipe = m_client.pipeline(m_cancel))) {
            m_noChannel = true;
            return;
        }
    } catch (const CancelledError&) {
        m_cancelled = true;     // while the channel opened: nothing was asked yet
        return;
    }
    const auto end = Clock::now() + Slice;
    for (;;) {
        if (m_cancel.isCancelled()) {
            m_cancelled = true;
            return;
        }
        if (!m_openSent)
            sendOpen();
        feed();
        const bool moved = m_pipe->step();
        if (m_pipe->failure())
            fail(*m_pipe->failure());
        if (m_localFailure)
            fail(*m_localFailure);
        if (finished() || Clock::now() >= end)
            return;
        if (m_answers > 0 && Clock::now() - std::max(m_pipe->lastHeard(), m_quietSince) > m_silenceLimit) {
            fail(CopyFailure::serverSilent);
            return;
        }
        if (!moved) {
            try {
                m_connection.waitSocket(std::min(end, Clock::now() + 50ms));
            } catch (const SshTimeout&) {
            }
        }
    }
}

void Mover::feed()
{
    if (!m_open || m_closeSent || m_failure || m_askingRoom)
        return;
    while (m_inFlight < (upload() ? WriteWindow : ReadWindow)) {
        if (m_next == m_end) {
            const auto range = m_takenAll ? std::nullopt : m_take();
            if (!range) {
                m_takenAll = true;
                break;
            }
            m_next = range->start;
            m_end = range->start + range->length;
            m_length += range->length;
            continue;
        }
        if (upload())
            sendWrite();
        else
            sendRead(m_next, std::min<int64_t>(int64_t(m_pipe->readLength()), m_end - m_next));
        if (m_failure)
            return;
    }
    if (m_takenAll && m_done == m_length)
        sendClose();
}

void Mover::expect(uint32_t id, std::function<void(Answer&)> onAnswer, SftpPipeline::OnData onData, size_t dataLimit)
{
    ++m_answers;
    m_ids.push_back(id);
    m_pipe->expect(id, [this, onAnswer = std::move(onAnswer)](Answer& answer) {
        --m_answers;
        m_quietSince = Clock::now();
        if (!m_failure)
            onAnswer(answer);
    }, std::move(onData), dataLimit);
}

void Mover::sendOpen()
{
    m_openSent = true;
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_path.size()), SftpWire::Open, id);
    writer.string(m_path).u32(upload() ? SftpWire::OpenWrite : SftpWire::OpenRead);
    writer.attributes(SftpWire::Attributes{});
    writer.finish();
    expect(id, [this](Answer& answer) {
        if (answer.type == SftpWire::Handle) {
            m_handle = std::string(answer.fields.string());
            m_open = answer.fields.ok();
            if (!m_open)
                fail(CopyFailure::connectionLost);
            return;
        }
        const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
        fail("Cannot open '" + m_path + "': " + SftpWire::statusReason(status) + ".");
    });
}

void Mover::sendRead(int64_t offset, int64_t length)
{
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Read, id);
    writer.string(m_handle).u64(uint64_t(offset)).u32(uint32_t(length));
    writer.finish();
    m_next = std::max(m_next, offset + length);
    m_inFlight += length;
    expect(id, [this, offset, length](Answer& answer) {
        m_inFlight -= length;
        if (answer.type == SftpWire::Data) {
            const auto got = int64_t(answer.dataLength);
            // No data is no progress: asked again it could come back empty for ever.
            if (got == 0) {
                fail("The server sent no data for a read of '" + m_path + "', so the copy was stopped.");
                return;
            }
            m_done += got;
            m_unreported += got;
            // A short answer: the rest is asked again, and finds the end if the file shrank.
            if (got < length)
                sendRead(offset + got, length - got);
            return;
        }
        if (answer.type == SftpWire::Status && answer.status == SftpWire::EndOfFile) {
            fail("'" + m_path + "' became shorter while it was copied.");
            return;
        }
        const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
        fail("Cannot read '" + m_path + "': " + SftpWire::statusReason(status) + ".");
    }, [this, offset](size_t at, ByteView piece) {
        if (m_failure || m_localFailure)
            return;
        try {
            into->writeAt(piece, offset + int64_t(at));
        } catch (const std::exception& error) {
            m_localFailure = error.what();
        }
    }, size_t(length));
}

void Mover::sendWrite()
{
    const int64_t offset = m_next;
    const size_t count = size_t(std::min<int64_t>(int64_t(m_pipe->writeLength()), m_end - offset));
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(count + 64 + m_handle.size()), SftpWire::Write, id);
    writer.string(m_handle).u64(uint64_t(offset));
    // Read from the file straight into the request.
    uint8_t* data = writer.reserveData(count);
    ssize_t got;
    do
        got = ::pread(fd, data, count, off_t(offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        const int error = errno;
        writer.cancel();
        fail(got < 0 ? "Cannot read '" + localPath + "': " + systemErrorText(error) + "."
                     : "'" + localPath + "' became shorter while it was copied.");
        return;
    }
    writer.finish(size_t(got));
    m_next += got;
    m_inFlight += got;
    expect(id, [this, got](Answer& answer) {
        m_inFlight -= got;
        if (!answer.isOk()) {
            writeRefused(answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage);
            return;
        }
        m_done += got;
        m_unreported += got;
    });
}

void Mover::sendClose()
{
    m_closeSent = true;
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Close, id);
    writer.string(m_handle);
    writer.finish();
    expect(id, [this](Answer& answer) {
        m_open = false;
        // A close refused after writes may mean they did not all reach the disk.
        if (!answer.isOk() && upload()) {
            fail(CopyFailure::fromStatus(answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage));
            return;
        }
        m_closed = true;
    });
}

void Mover::writeRefused(uint32_t status)
{
    // The plain protocol has no "disk full" answer (OpenSSH says "failure"); the folder's free
    // room tells, where the server says it.
    if (status != SftpWire::Failure || !m_pipe->offers(SftpPipeline::statvfs)) {
        fail(CopyFailure::fromStatus(status));
        return;
    }
    if (m_askingRoom)
        return;
    m_askingRoom = true;
    const std::string folder = folderOf(m_path);
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + folder.size()), SftpWire::Extended, id);
    writer.string(SftpPipeline::statvfs).string(folder);
    writer.finish();
    expect(id, [this](Answer& answer) {
        fail(saysNearlyFull(answer) ? CopyFailure::serverFull : CopyFailure::fromStatus(SftpWire::Failure));
    });
}

void Mover::fail(std::string sentence)
{
    if (!m_failure)
        m_failure = std::move(sentence);
}

// Every request is forgotten before the range returns, since their handlers point into it; a
// handle still open is closed without waiting for the answer, and the channel is let go on the
// queue. When the connection is gone no answer can come.
void Mover::release() noexcept
{
    if (!m_pipe)
        return;
    try {
        m_connection.perform([&] {
            if (m_open && !m_closeSent && !m_pipe->failure()) {
                const uint32_t id = m_pipe->nextId();
                SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Close, id);
                writer.string(m_handle);
                writer.finish();
                m_pipe->expect(id, {});
                m_pipe->step();
            }
            for (uint32_t id : m_ids)
                m_pipe->forget(id);
            m_pipe.reset();
        });
    } catch (const std::exception&) {
        m_connection.queue().async([held = std::move(m_pipe)] {});
    }
}

} // namespace

bool SftpRange::download(SftpClient& client, const std::string& remotePath, const Take& take,
                         ReplacingFileSink& into, const Moved& moved, const CancelToken& cancel)
{
    Mover mover(client, remotePath, take, cancel);
    mover.into = &into;
    return mover.run(moved);
}

bool SftpRange::upload(SftpClient& client, int fd, const std::string& localPath, const Take& take,
                       const std::string& remotePath, const Moved& moved, const CancelToken& cancel)
{
    Mover mover(client, remotePath, take, cancel);
    mover.fd = fd;
    mover.localPath = localPath;
    return mover.run(moved);
}

} // namespace ostrel::sessions
