#include "OstrelSessions/Sftp/SftpWriteStream.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelSessions/Sftp/SftpTurns.h"
#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;
using Answer = SftpPipeline::Answer;

using namespace SftpTurns;

// A request of one string whose answer nobody waits for.
void sendUnawaited(SftpPipeline& pipe, uint8_t type, const std::string& text)
{
    const uint32_t id = pipe.nextId();
    SftpWire::Writer writer(pipe.outgoing(64 + text.size()), type, id);
    writer.string(text);
    writer.finish();
    pipe.expect(id, [](Answer&) {});
}

// Waits a moment for the socket, never past `end`, which is no failure.
void pause(SshConnection& connection, Clock::time_point end, const CancelToken& cancel)
{
    try {
        connection.waitSocket(std::min(end, Clock::now() + 50ms), cancel);
    } catch (const SshTimeout&) {
    }
}

} // namespace

SftpWriteStream::SftpWriteStream(Private, SftpClient& client, std::shared_ptr<SftpPipeline> pipe, std::string path)
    : m_connection(client.connection()), m_client(client), m_pipe(std::move(pipe)), m_path(std::move(path)),
      m_quietSince(Clock::now())
{
    m_silenceLimit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_connection->options().operationTimeout));
}

SftpWriteStream::~SftpWriteStream()
{
    abandon();
    release();
}

std::shared_ptr<SftpWriteStream> SftpWriteStream::openOnQueue(SftpClient& client, std::shared_ptr<SftpPipeline> pipe,
                                                              const std::string& path, Mode mode, uint32_t& refused,
                                                              const CancelToken& cancel)
{
    auto stream = std::make_shared<SftpWriteStream>(Private{}, client, pipe, path);
    const uint32_t id = pipe->nextId();
    SftpWire::Writer writer(pipe->outgoing(64 + path.size()), SftpWire::Open, id);
    writer.string(path).u32(SftpWire::OpenWrite
                            | (mode == Mode::NewFile ? SftpWire::OpenCreate | SftpWire::OpenExclusive
                                                     : SftpWire::OpenTruncate));
    SftpWire::Attributes attributes;
    if (mode == Mode::NewFile)
        attributes.permissions = NewFileMode;
    writer.attributes(attributes);
    writer.finish();
    std::optional<uint32_t> status;
    // Until the server gives a handle there is no file to close: a stream that ends unopened lets
    // the channel go at once, not after a close the server could only refuse.
    struct Unopened {
        SftpWriteStream& stream;
        const std::optional<uint32_t>& status;
        ~Unopened()
        {
            if (status != SftpWire::Ok)
                stream.m_pipe.reset();
        }
    } unopened{*stream, status};
    pipe->expect(id, [&](Answer& answer) {
        if (answer.type == SftpWire::Handle) {
            stream->m_handle = std::string(answer.fields.string());
            status = answer.fields.ok() ? SftpWire::Ok : SftpWire::BadMessage;
            return;
        }
        status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
    });
    const Clock::time_point deadline = Clock::now() + stream->m_silenceLimit;
    std::optional<Clock::time_point> graceEnd;
    SshConnection& connection = *stream->m_connection;
    while (!status) {
        const bool moved = pipe->step();
        if (pipe->failure()) {
            pipe->forget(id);
            throw RemoteFileError(*pipe->failure());
        }
        if (status)
            break;
        if (cancel.isCancelled() && !graceEnd)
            graceEnd = SftpTurns::graceEnd(cancel);
        const bool cancelled = graceEnd && Clock::now() >= *graceEnd;
        if (cancelled || Clock::now() >= deadline) {
            // An answer may still come and make the file. It is closed and removed on this
            // channel when it does, after the open, so no removal on another channel can come
            // first and miss it; and by the client once the server answers, should this channel
            // not be read again.
            pipe->expect(id, [pipe = pipe.get(), path, mode](Answer& answer) {
                if (answer.type != SftpWire::Handle)
                    return;
                const std::string handle(answer.fields.string());
                if (!answer.fields.ok())
                    return;
                sendUnawaited(*pipe, SftpWire::Close, handle);
                if (mode == Mode::NewFile)
                    sendUnawaited(*pipe, SftpWire::Remove, path);
            });
            if (mode == Mode::NewFile)
                client.removeLater(path);
            if (cancelled)
                cancel.throwIfCancelled();
            throw SshTimeout();
        }
        // Once cancelled, the grace's end bounds the wait: the token would end every wait at once.
        if (!moved)
            pause(connection, std::min(deadline, graceEnd.value_or(deadline)), graceEnd ? CancelToken{} : cancel);
    }
    if (*status != SftpWire::Ok) {
        refused = *status;
        return nullptr;
    }
    return stream;
}

void SftpWriteStream::write(ByteView bytes, const CancelToken& cancel)
{
    m_cancel = cancel;
    cancel.throwIfCancelled();
    if (m_finished)
        throw RemoteFileError("'" + m_path + "' is closed.");
    size_t done = 0;
    for (;;) {
        std::optional<std::string> failure;
        bool out = false;
        try {
            m_connection->perform([&] {
                out = sendSlice(bytes, done, cancel);
                failure = m_failure;
            });
        } catch (const std::exception&) {
            // The connection is gone: nothing more can be asked of it.
            failure = CopyFailure::connectionLost;
        }
        if (failure)
            throw RemoteFileError(*failure);
        if (out)
            return;
        cancel.throwIfCancelled();
    }
}

bool SftpWriteStream::sendSlice(ByteView bytes, size_t& done, const CancelToken& cancel)
{
    const auto end = Clock::now() + Slice;
    for (;;) {
        if (m_failure) {
            // A refused write's statvfs says whether the disk is full; it is heard before the
            // failure's end removes the temporary file, which makes room again.
            if (m_askingRoom)
                runUntil([&] { return !m_askingRoom; }, graceLeft(cancel));
            return false;
        }
        if (cancel.isCancelled())
            return false;
        // Only a little waits unsent at any time: the rest of the caller's bytes wait here.
        if (!m_pipe->hasUnsent()) {
            const size_t most = m_pipe->writeLength();
            for (int64_t added = 0; done < bytes.size() && added < Unsent && m_inFlight < WriteWindow;) {
                const size_t count = std::min(most, bytes.size() - done);
                sendWrite(bytes.subspan(done, count));
                done += count;
                added += int64_t(count);
            }
        }
        const bool moved = m_pipe->step();
        if (m_pipe->failure())
            fail(*m_pipe->failure());
        if (m_failure)
            continue;
        // Everything given is out: a write returns only once the server takes its bytes.
        if (done == bytes.size() && !m_pipe->hasUnsent())
            return true;
        const auto now = Clock::now();
        if (m_inFlight > 0 && now - std::max(m_pipe->lastHeard(), m_quietSince) > m_silenceLimit) {
            m_silent = true;
            fail(std::string(Ssh2Errors::noAnswer));
            continue;
        }
        if (now >= end)
            return false;
        if (!moved)
            pause(*m_connection, end, cancel);
    }
}

void SftpWriteStream::sendWrite(ByteView piece)
{
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(piece.size() + 64 + m_handle.size()), SftpWire::Write, id);
    writer.string(m_handle).u64(uint64_t(m_next));
    std::memcpy(writer.reserveData(piece.size()), piece.data(), piece.size());
    writer.finish();
    const auto count = int64_t(piece.size());
    if (m_inFlight == 0)
        m_quietSince = Clock::now();
    m_next += count;
    m_inFlight += count;
    m_waiting.insert(id);
    m_pipe->expect(id, [this, id, count](Answer& answer) {
        m_waiting.erase(id);
        m_inFlight -= count;
        m_quietSince = Clock::now();
        if (answer.isOk()) {
            m_acknowledged += count;
            return;
        }
        if (!m_failure)
            writeRefused(answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage);
    });
}

void SftpWriteStream::writeRefused(uint32_t status)
{
    fail(CopyFailure::fromStatus(status));
    // The plain protocol has no "disk full" answer (OpenSSH says "failure"); the folder's free
    // room tells, where the server says it.
    if (status != SftpWire::Failure || !m_pipe->offers(SftpPipeline::statvfs))
        return;
    const uint32_t id = m_pipe->nextId();
    const std::string folder = folderOf(m_path);
    SftpWire::Writer writer(m_pipe->outgoing(64 + folder.size()), SftpWire::Extended, id);
    writer.string(SftpPipeline::statvfs).string(folder);
    writer.finish();
    m_askingRoom = true;
    m_waiting.insert(id);
    m_pipe->expect(id, [this, id](Answer& answer) {
        m_waiting.erase(id);
        m_askingRoom = false;
        if (saysNearlyFull(answer))
            m_failure = CopyFailure::serverFull;
    });
}

template <class Until> bool SftpWriteStream::runSlice(Until until, Clock::duration quiet, const CancelToken& cancel)
{
    const auto end = Clock::now() + Slice;
    for (;;) {
        if (until())
            return true;
        const bool moved = m_pipe->step();
        if (m_pipe->failure()) {
            fail(*m_pipe->failure());
            return true;
        }
        if (until())
            return true;
        const auto now = Clock::now();
        if (now - std::max(m_pipe->lastHeard(), m_quietSince) > quiet) {
            m_silent = true;
            fail(CopyFailure::serverSilent);
            return true;
        }
        if (now >= end || cancel.isCancelled())
            return false;
        if (!moved)
            pause(*m_connection, end, cancel);
    }
}

template <class Until> void SftpWriteStream::runUntil(Until until, Clock::duration quiet)
{
    while (!runSlice(until, quiet, {})) {
    }
}

void SftpWriteStream::close()
{
    if (m_finished)
        return;
    m_finished = true;
    std::optional<std::string> failure;
    try {
        bool over = false;
        // A refused write's statvfs is asked after the writes still out, so its answer comes
        // after the last of theirs: it is waited for too, or the disk being full goes unsaid.
        while (!over) {
            m_connection->perform([&] {
                over = runSlice([&] { return !m_askingRoom && (m_inFlight == 0 || m_failure); }, m_silenceLimit, {});
            });
        }
        m_connection->perform([&] {
            closeFile(m_failure.has_value());
            failure = m_failure;
        });
    } catch (const std::exception&) {
        // The connection went before the file's end was heard.
        failure = "Finishing the remote file failed: the server reported an error when it was closed.";
    }
    release();
    if (failure)
        throw RemoteFileError(*failure);
}

void SftpWriteStream::closeFile(bool hurried)
{
    if (m_closeSent)
        return;
    m_closeSent = true;
    if (hurried) {
        // The writes still out are not waited for: their answers are dropped when they come.
        for (uint32_t id : m_waiting)
            m_pipe->forget(id);
        m_waiting.clear();
        m_inFlight = 0;
        m_askingRoom = false;
        m_quietSince = Clock::now();
    }
    if (m_pipe->failure()) {
        fail(*m_pipe->failure());
        return;
    }
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + m_handle.size()), SftpWire::Close, id);
    writer.string(m_handle);
    writer.finish();
    m_waiting.insert(id);
    m_pipe->expect(id, [this, id](Answer& answer) {
        m_waiting.erase(id);
        m_closed = true;
        if (!answer.isOk())
            fail(CopyFailure::fromStatus(answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage));
    });
    // The close waits on the queue, as every other end of a file does: its answer follows
    // the last write's at once.
    runUntil([&] { return m_closed; }, hurried ? graceLeft(m_cancel) : m_silenceLimit);
}

void SftpWriteStream::abandon() noexcept
{
    if (!m_pipe)
        return;
    m_finished = true;
    try {
        m_connection->perform([&] { closeFile(true); });
    } catch (const std::exception&) {
        m_silent = true;
    }
    release();
}

void SftpWriteStream::fail(std::string sentence)
{
    if (!m_failure)
        m_failure = std::move(sentence);
}

void SftpWriteStream::release() noexcept
{
    if (!m_pipe)
        return;
    try {
        m_connection->perform([&] {
            for (uint32_t id : m_waiting)
                m_pipe->forget(id);
            m_waiting.clear();
            m_pipe.reset();
        });
    } catch (const std::exception&) {
        m_connection->queue().async([held = std::move(m_pipe)] {});
    }
}

} // namespace ostrel::sessions
