#include "OstrelSessions/Sftp/SftpPipeline.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Sftp/SftpTurns.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include <libssh2.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ostrel::sessions {

namespace {

using platform::Clock;
using namespace std::chrono_literals;

// Every answer but DATA is small; a server that claims more is not believed.
constexpr size_t MaxAnswer = 256 * 1024;
// The channel is read into this much room; it holds the largest answer with room to spare, so
// the rest of an answer that arrived in part is moved to its front only now and then.
constexpr size_t InBuffer = size_t{2} << 20;
// What one step reads at most before it sends again, so requests keep going out while a fast
// server fills the channel.
constexpr size_t ReadPerStep = size_t{4} << 20;
// Requests are gathered into buffers of about this size before they go to the channel.
constexpr size_t OutBuffer = size_t{1} << 20;
// The most one request asks to read or write: what OpenSSH's server takes (its message limit
// less room for the request's other fields). Servers that do not say their limits get the
// protocol's safe size.
constexpr size_t MaxTransfer = 256 * 1024 - 1024;
constexpr size_t SafeTransfer = 32768;
constexpr uint32_t Version = 3;

uint32_t u32At(const uint8_t* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

const char* const brokenProtocol = "The server's SFTP answers made no sense, so the copy was stopped.";

} // namespace

std::unique_ptr<SftpPipeline> SftpPipeline::create(SshConnection& connection, const platform::CancelToken& cancel)
{
    return std::make_unique<SftpPipeline>(connection, connection.openSessionChannel(ReceiveWindow, cancel));
}

SftpPipeline::SftpPipeline(SshConnection& connection, _LIBSSH2_CHANNEL* channel)
    : m_connection(&connection), m_channel(channel), m_lastHeard(Clock::now()),
      m_in(std::make_unique_for_overwrite<uint8_t[]>(InBuffer))
{
}

SftpPipeline::SftpPipeline()
    : m_connection(nullptr), m_channel(nullptr), m_lastHeard(Clock::now()),
      m_in(std::make_unique_for_overwrite<uint8_t[]>(InBuffer))
{
}

SftpPipeline::~SftpPipeline()
{
    if (m_connection)
        m_connection->freeChannel(m_channel);
}

void SftpPipeline::start(platform::Deadline deadline, const platform::CancelToken& cancel)
{
    std::optional<platform::Deadline> graceEnd;
    while (!m_subsystemStarted) {
        const int rc = libssh2_channel_process_startup(m_channel, "subsystem", 9, "sftp", 4);
        if (rc == 0)
            m_subsystemStarted = true;
        else if (rc != LIBSSH2_ERROR_EAGAIN)
            throw RemoteFileError("The server refused a second SFTP channel: " + m_connection->lastError());
        else
            waitToStart(deadline, cancel, graceEnd);
    }
    if (!m_initSent) {
        SftpWire::Writer init(outgoing(16), SftpWire::Init, std::nullopt);
        init.u32(Version);
        init.finish();
        m_initSent = true;
    }
    while (!m_versionSeen) {
        const bool moved = step();
        if (m_failure)
            throw RemoteFileError(*m_failure);
        if (!m_versionSeen && !moved)
            waitToStart(deadline, cancel, graceEnd);
    }
    if (offers(limits) && !m_limitsId) {
        m_limitsId = nextId();
        SftpWire::Writer ask(outgoing(64), SftpWire::Extended, *m_limitsId);
        ask.string(limits);
        ask.finish();
        expect(*m_limitsId, [this](Answer& answer) { takeLimits(answer); });
    }
    while (m_limitsId && m_pending.count(*m_limitsId)) {
        const bool moved = step();
        if (m_failure)
            throw RemoteFileError(*m_failure);
        if (m_pending.count(*m_limitsId) && !moved)
            waitToStart(deadline, cancel, graceEnd);
    }
    m_started = true;
}

void SftpPipeline::waitToStart(platform::Deadline deadline, const platform::CancelToken& cancel,
                               std::optional<platform::Deadline>& graceEnd)
{
    if (!cancel.isCancelled())
        return m_connection->waitSocket(std::min(deadline, Clock::now() + 100ms), cancel);
    // The library lets no other channel send until a packet it began is out, so that one gets
    // the cleanup grace; with none half sent the opening stops at once, to go on next time.
    Ssh2Session* session = m_connection->session();
    const bool halfSent = session && (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND);
    if (!graceEnd)
        graceEnd = SftpTurns::graceEnd(cancel);
    if (!halfSent || Clock::now() >= *graceEnd)
        cancel.throwIfCancelled();
    m_connection->waitSocket(std::min(deadline, *graceEnd));
}

void SftpPipeline::takeLimits(Answer& answer)
{
    if (answer.type != SftpWire::ExtendedReply)
        return;
    const uint64_t packet = answer.fields.u64();
    const uint64_t read = answer.fields.u64();
    const uint64_t write = answer.fields.u64();
    const uint64_t handles = answer.fields.u64();
    if (!answer.fields.ok())
        return;
    // A request's other fields must fit in the packet with the data.
    const uint64_t room = packet > 1024 ? packet - 1024 : SafeTransfer;
    if (read > 0)
        m_readLength = size_t(std::min<uint64_t>({read, room, MaxTransfer}));
    if (write > 0)
        m_writeLength = size_t(std::min<uint64_t>({write, room, MaxTransfer}));
    m_openHandles = size_t(std::min<uint64_t>(handles, 1u << 20));
}

SftpWire::Buffer& SftpPipeline::outgoing(size_t sizeHint)
{
    if (m_out.empty() || m_out.back().size() + sizeHint > OutBuffer) {
        SftpWire::Buffer fresh;
        if (!m_spare.empty()) {
            fresh = std::move(m_spare.back());
            m_spare.pop_back();
        }
        fresh.reserve(std::max(sizeHint, OutBuffer / 4));
        m_out.push_back(std::move(fresh));
    }
    return m_out.back();
}

void SftpPipeline::expect(uint32_t id, OnAnswer onAnswer, OnData onData, size_t dataLimit)
{
    m_pending[id] = Pending{std::move(onAnswer), std::move(onData), dataLimit};
}

void SftpPipeline::forget(uint32_t id)
{
    const auto found = m_pending.find(id);
    if (found == m_pending.end())
        return;
    found->second.onAnswer = nullptr;
    found->second.onData = nullptr;
}

bool SftpPipeline::step()
{
    if (m_failure)
        return false;
    if (!m_connection || !m_connection->session()) {
        fail(CopyFailure::connectionLost);
        return false;
    }
    bool moved = send();
    moved |= receive();
    // What the answers asked for goes out in the same step.
    if (!m_failure && !m_out.empty())
        moved |= send();
    return moved;
}

bool SftpPipeline::send()
{
    bool moved = false;
    while (!m_out.empty() && !m_failure) {
        SftpWire::Buffer& first = m_out.front();
        // After a "would block" the library must be given the same bytes again, which the
        // queue does: nothing before them is dropped, whatever is added behind.
        const auto rc = libssh2_channel_write(m_channel, reinterpret_cast<const char*>(first.data() + m_sentOfFirst),
                                              first.size() - m_sentOfFirst);
        if (rc > 0) {
            moved = true;
            m_sentOfFirst += size_t(rc);
            if (m_sentOfFirst == first.size()) {
                first.clear();
                if (m_spare.size() < 8)
                    m_spare.push_back(std::move(first));
                m_out.pop_front();
                m_sentOfFirst = 0;
            }
            continue;
        }
        // 0: the channel's window is full and the library is waiting for the server to open it.
        if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN)
            break;
        fail(CopyFailure::fromLibrary(int(rc), 0, m_connection->lastError()));
    }
    return moved;
}

bool SftpPipeline::receive()
{
    bool moved = false;
    size_t taken = 0;
    while (!m_failure && taken < ReadPerStep) {
        if (m_inEnd == InBuffer) {
            fail(brokenProtocol);
            break;
        }
        const auto rc =
            libssh2_channel_read(m_channel, reinterpret_cast<char*>(m_in.get() + m_inEnd), InBuffer - m_inEnd);
        if (rc > 0) {
            moved = true;
            taken += size_t(rc);
            received(size_t(rc));
            continue;
        }
        if (rc == LIBSSH2_ERROR_EAGAIN)
            break;
        if (rc == 0) {
            if (libssh2_channel_eof(m_channel))
                fail(CopyFailure::connectionLost);
            break;
        }
        fail(CopyFailure::fromLibrary(int(rc), 0, m_connection->lastError()));
    }
    return moved;
}

void SftpPipeline::received(size_t count)
{
    m_inEnd += count;
    m_lastHeard = Clock::now();
    parse();
}

void SftpPipeline::handleReceived(ByteView bytes)
{
    while (!bytes.empty() && !m_failure) {
        if (m_inEnd == InBuffer) {
            fail(brokenProtocol);
            break;
        }
        const size_t count = std::min(bytes.size(), InBuffer - m_inEnd);
        std::memcpy(m_in.get() + m_inEnd, bytes.data(), count);
        bytes = bytes.subspan(count);
        received(count);
    }
}

void SftpPipeline::parse()
{
    while (!m_failure) {
        const size_t available = m_inEnd - m_inStart;
        const uint8_t* at = m_in.get() + m_inStart;
        if (m_dataId) {
            // The data of a READ's answer goes on as it comes, never gathered first.
            const size_t count = std::min(m_dataLeft, available);
            if (count > 0) {
                const size_t done = m_dataDone;
                m_inStart += count;
                m_dataDone += count;
                m_dataLeft -= count;
                const auto found = m_pending.find(*m_dataId);
                if (found != m_pending.end() && found->second.onData)
                    found->second.onData(done, ByteView(at, count));
            }
            if (m_dataLeft > 0)
                break;
            const uint32_t id = *std::exchange(m_dataId, std::nullopt);
            const auto found = m_pending.find(id);
            if (found == m_pending.end())
                continue;
            OnAnswer onAnswer = std::move(found->second.onAnswer);
            m_pending.erase(found);
            if (onAnswer) {
                Answer answer;
                answer.type = SftpWire::Data;
                answer.dataLength = m_dataDone;
                onAnswer(answer);
            }
            continue;
        }
        if (available < 5)
            break;
        const uint32_t length = u32At(at);
        const uint8_t type = at[4];
        if (length < 1 || (m_versionSeen && length < 5)) {
            fail(brokenProtocol);
            break;
        }
        if (m_versionSeen && type == SftpWire::Data) {
            if (available < SftpWire::DataHeaderSize)
                break;
            const uint32_t id = u32At(at + 5);
            const uint32_t size = u32At(at + 9);
            const auto found = m_pending.find(id);
            if (found == m_pending.end() || uint64_t(size) + 9 != length || size > found->second.dataLimit) {
                fail(brokenProtocol);
                break;
            }
            m_inStart += SftpWire::DataHeaderSize;
            m_dataId = id;
            m_dataDone = 0;
            m_dataLeft = size;
            continue;
        }
        if (length > MaxAnswer) {
            fail(brokenProtocol);
            break;
        }
        if (available < 4 + size_t(length))
            break;
        m_inStart += 4 + size_t(length);
        const ByteView message(at + 4, length);
        if (!m_versionSeen) {
            readVersion(message);
            continue;
        }
        SftpWire::Reader reader(message.subspan(1));
        const uint32_t id = reader.u32();
        if (!reader.ok()) {
            fail(brokenProtocol);
            break;
        }
        dispatch(id, type, message.subspan(5));
    }
    if (m_inStart == m_inEnd) {
        m_inStart = m_inEnd = 0;
    } else if (!m_dataId && InBuffer - m_inEnd < MaxAnswer + 4) {
        // Only the start of one answer is left: it moves to the front, where the rest fits.
        std::memmove(m_in.get(), m_in.get() + m_inStart, m_inEnd - m_inStart);
        m_inEnd -= m_inStart;
        m_inStart = 0;
    }
}

void SftpPipeline::readVersion(ByteView message)
{
    SftpWire::Reader reader(message);
    const uint8_t type = reader.u8();
    const uint32_t version = reader.u32();
    if (!reader.ok() || type != SftpWire::Version || version > Version) {
        fail("The server's SFTP channel did not start.");
        return;
    }
    while (reader.ok() && !reader.atEnd()) {
        std::string name(reader.string());
        reader.string();
        if (reader.ok())
            m_offered.insert(std::move(name));
    }
    m_versionSeen = true;
}

void SftpPipeline::dispatch(uint32_t id, uint8_t type, ByteView fields)
{
    const auto found = m_pending.find(id);
    if (found == m_pending.end()) {
        fail(brokenProtocol);
        return;
    }
    OnAnswer onAnswer = std::move(found->second.onAnswer);
    m_pending.erase(found);
    if (!onAnswer)
        return;
    Answer answer;
    answer.type = type;
    answer.fields = SftpWire::Reader(fields);
    if (type == SftpWire::Status) {
        answer.status = answer.fields.u32();
        if (!answer.fields.ok()) {
            fail(brokenProtocol);
            return;
        }
        // The text and its language tag are missing from some servers' answers.
        if (!answer.fields.atEnd())
            answer.message = answer.fields.string();
    }
    onAnswer(answer);
}

void SftpPipeline::fail(std::string sentence)
{
    if (!m_failure)
        m_failure = std::move(sentence);
}

void SftpPipeline::await(uint32_t id, OnAnswer onAnswer, platform::Deadline deadline,
                         const platform::CancelToken& cancel)
{
    bool answered = false;
    expect(id, [&](Answer& answer) {
        answered = true;
        onAnswer(answer);
    });
    std::optional<platform::Deadline> graceEnd;
    try {
        while (!answered) {
            const bool moved = step();
            if (m_failure)
                throw RemoteFileError(*m_failure);
            if (answered)
                break;
            if (cancel.isCancelled() && !graceEnd)
                graceEnd = SftpTurns::graceEnd(cancel);
            if (graceEnd && Clock::now() >= *graceEnd)
                cancel.throwIfCancelled();
            if (moved)
                continue;
            // Once cancelled, the grace's end bounds the wait, which the cancel no longer ends.
            auto until = std::min(deadline, Clock::now() + 100ms);
            if (graceEnd)
                until = std::max(std::min(until, *graceEnd), Clock::now() + 1ms);
            m_connection->waitSocket(until, graceEnd ? platform::CancelToken{} : cancel);
        }
    } catch (...) {
        forget(id);
        throw;
    }
}

uint32_t SftpPipeline::call(uint8_t type, const std::function<void(SftpWire::Writer&)>& fields,
                            platform::Deadline deadline, const platform::CancelToken& cancel)
{
    const uint32_t id = nextId();
    SftpWire::Writer request(outgoing(1024), type, id);
    fields(request);
    request.finish();
    uint32_t status = SftpWire::Failure;
    bool isStatus = false;
    await(id, [&](Answer& answer) {
        isStatus = answer.type == SftpWire::Status;
        status = answer.status;
    }, deadline, cancel);
    if (!isStatus)
        throw RemoteFileError("The server answered an SFTP request with something else.");
    return status;
}

uint32_t SftpPipeline::extended(const std::string& name, const std::vector<std::string>& fields,
                                platform::Deadline deadline, const platform::CancelToken& cancel)
{
    return call(SftpWire::Extended, [&](SftpWire::Writer& request) {
        request.string(name);
        for (const auto& field : fields)
            request.string(field);
    }, deadline, cancel);
}

} // namespace ostrel::sessions
