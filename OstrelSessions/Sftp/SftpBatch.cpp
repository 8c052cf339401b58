#include "OstrelSessions/Sftp/SftpBatch.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelSessions/Sftp/SftpTurns.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stop_token>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

// A helper takes half of what is left, so it and the batch end about together, at most this
// much at a time, and never less than the least: a smaller range would not pay for its turn.
constexpr int64_t SharedRangeSize = int64_t{4} << 20;
constexpr int64_t LeastShared = int64_t{1} << 20;

} // namespace

bool SharedFile::join(const CancelToken& cancel)
{
    std::unique_lock lock(m_lock);
    std::stop_token token = cancel.stopToken();
    m_changed.wait(lock, token, [&] { return m_open || m_closed; });
    if (m_closed || token.stop_requested() || (m_end - m_front) / 2 < LeastShared)
        return false;
    ++m_helpers;
    return true;
}

std::optional<SftpRange::Range> SharedFile::take()
{
    std::lock_guard lock(m_lock);
    const int64_t half = (m_end - m_front) / 2;
    if (m_stopped || half < LeastShared)
        return std::nullopt;
    const int64_t length = std::min(half, SharedRangeSize);
    m_end -= length;
    return SftpRange::Range{m_end, length};
}

void SharedFile::leave(std::exception_ptr failure)
{
    std::lock_guard lock(m_lock);
    --m_helpers;
    // After a stop a helper's failure is only the stop's echo.
    if (failure && !m_stopped && !m_failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancelledError&) {
        } catch (const std::exception& error) {
            m_failure = error.what();
        }
    }
    m_changed.notify_all();
}

void SharedFile::opened(std::string remotePath, ReplacingFileSink* sink)
{
    std::lock_guard lock(m_lock);
    m_remotePath = std::move(remotePath);
    m_sink = sink;
    m_open = true;
    m_changed.notify_all();
}

int64_t SharedFile::claim(int64_t most)
{
    std::lock_guard lock(m_lock);
    const int64_t count = std::min(most, m_end - m_front);
    m_front += count;
    return count;
}

bool SharedFile::helpersDone()
{
    std::lock_guard lock(m_lock);
    if (m_helpers > 0 || (m_front < m_end && !m_closed))
        return false;
    m_closed = true;
    m_changed.notify_all();
    return true;
}

std::optional<std::string> SharedFile::failure()
{
    std::lock_guard lock(m_lock);
    return m_failure;
}

void SharedFile::stop()
{
    {
        std::lock_guard lock(m_lock);
        if (m_stopped)
            return;
        m_stopped = m_closed = true;
        m_changed.notify_all();
    }
    if (onStop)
        onStop();
}

void SharedFile::waitForHelpers()
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_helpers == 0; });
}

namespace {

using platform::Clock;
using namespace std::chrono_literals;
using Answer = SftpPipeline::Answer;

// Bytes asked for and not yet answered, over all files: enough that the server never waits
// for a request, little enough that a cancel's last answers come soon.
constexpr int64_t ReadWindow = int64_t{16} << 20;
constexpr int64_t WriteWindow = int64_t{8} << 20;
using namespace SftpTurns;

// Waits a moment for the socket, never past the end of the turn, which is no failure.
void pause(SshConnection& connection, Clock::time_point end, Clock::duration most = 50ms)
{
    try {
        connection.waitSocket(std::min(end, Clock::now() + most));
    } catch (const SshTimeout&) {
    }
}

// Every request of a copy is forgotten before it returns, since their handlers point into it,
// and the channel is let go on the queue. When the connection is gone no answer can come.
void release(SshConnection& connection, std::shared_ptr<SftpPipeline>& pipe, const std::vector<uint32_t>& ids)
{
    if (!pipe)
        return;
    try {
        connection.perform([&] {
            for (uint32_t id : ids)
                pipe->forget(id);
            pipe.reset();
        });
    } catch (const std::exception&) {
        connection.queue().async([held = std::move(pipe)] {});
    }
}

enum class Stage : uint8_t {
    Opening,     // the open is out
    Moving,      // data goes back and forth
    Closing,     // every write is out, so is the close; waiting for their answers
    Renaming,    // the upload is whole on the server and is being put in place
    Finishing,   // the download is whole; its local file is put in place off the queue
    Cleaning,    // failed or cancelled: its last answers are awaited
    Over,
};

struct File {
    size_t index = 0;
    const BatchFile* job = nullptr;
    Stage stage = Stage::Opening;
    std::string handle;
    bool handleOpen = false;
    bool closeSent = false;
    // An upload's file on the server: the temporary name, or the target itself in place.
    std::string written;
    bool inPlace = false;       // its folder takes no new file: written in place
    bool cut = false;           // and the target was opened (emptied) for that
    bool mayExist = false;      // the temporary file may be on the server
    bool made = false;          // and it is: its open was answered
    bool removeSent = false;
    bool leftBehind = false;
    int fd = -1;                // an upload's source
    int64_t length = -1;        // an upload's size; a download's end once an answer told it
    int64_t next = 0;           // where the next request starts
    int64_t done = 0;           // bytes the server acknowledged or sent
    int64_t reported = -1;
    size_t answers = 0;         // requests of this file still without an answer
    size_t beyond = 0;          // a download's reads past its listed size that are out
    std::unique_ptr<ReplacingFileSink> sink;
    std::optional<std::string> localFailure;   // a download's write to disk failed
    std::optional<std::string> cause;
    bool notFound = false;
    bool claimedAll = false;    // a shared file's batch part is all asked for or sent
    bool sizeAsked = false;     // a download's size, asked once its end was found
};

class Run {
public:
    Run(SftpClient& client, SftpBatch::Way way, const std::vector<BatchFile>& jobs, const BatchProgress& progress,
        const CancelToken& cancel)
        : m_client(client), m_connection(*client.connection()), m_way(way), m_progress(progress), m_cancel(cancel)
    {
        m_files.reserve(jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i) {
            auto file = std::make_unique<File>();
            file->index = i;
            file->job = &jobs[i];
            m_files.push_back(std::move(file));
        }
        const double seconds = m_connection.options().operationTimeout;
        m_silenceLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    ~Run()
    {
        for (auto& file : m_files)
            closeSource(*file);
    }

    void run();

private:
    bool upload() const { return m_way == SftpBatch::Way::Upload; }
    bool finished() const { return m_active.empty() && (m_stopping || m_next == m_files.size()); }
    void slice();
    void startFiles();
    void feed(File& file);
    void checkSilence();
    void finishLocally();
    void report();

    // A request of `file`, built by `fields`; its answer is counted as one the file waits for.
    void request(File& file, uint8_t type, const std::function<void(SftpWire::Writer&)>& fields,
                 std::function<void(File&, Answer&)> onAnswer);
    void track(File& file, uint32_t id, std::function<void(File&, Answer&)> onAnswer,
               SftpPipeline::OnData onData = {}, size_t dataLimit = 0);
    void openRemote(File& file, const std::string& path, uint32_t flags);
    void onOpened(File& file, Answer& answer);
    void sendWrite(File& file);
    void sendRead(File& file, int64_t offset, int64_t length);
    void onRead(File& file, int64_t offset, int64_t asked, Answer& answer);
    void sendClose(File& file);
    void endUpload(File& file);
    void putInPlace(File& file);
    void complete(File& file);
    // A shared file's next count of bytes, or another file's; 0 once its part is all out.
    int64_t nextCount(File& file, int64_t most);
    // Whether a shared file's helpers are done, failing the file when one failed.
    bool helpersIn(File& file);
    void finishDownload(File& file);

    void fail(File& file, std::string cause, bool notFound = false);
    void writeRefused(File& file, uint32_t status);
    void abandon(File& file);
    void settle(File& file);
    void giveUp(const std::string& cause);
    void removeLeftBehind();
    void closeSource(File& file);
    std::string outcomeOf(const File& failed) const;

    SftpClient& m_client;
    SshConnection& m_connection;
    SftpBatch::Way m_way;
    const BatchProgress& m_progress;
    const CancelToken& m_cancel;
    std::shared_ptr<SftpPipeline> m_pipe;
    std::vector<std::unique_ptr<File>> m_files;
    std::vector<File*> m_active;        // in the order they started
    std::vector<File*> m_toFinish;      // downloads whose local file is to be put in place
    std::vector<File*> m_finished;      // in the order they finished, not yet reported
    size_t m_completed = 0;             // files put in place
    size_t m_next = 0;
    size_t m_maxFiles = SftpBatch::MaxFiles;
    int64_t m_inFlight = 0;             // bytes asked or sent without an answer
    size_t m_answers = 0;               // all answers this copy waits for
    std::vector<uint32_t> m_ids;        // every request made, so none outlives the copy
    bool m_stopping = false;
    bool m_cancelled = false;
    bool m_awaitingHelpers = false;     // a shared file waits for its helpers this turn
    File* m_firstFailure = nullptr;
    Clock::duration m_silenceLimit;
    Clock::time_point m_quietSince = Clock::now();
    std::optional<Clock::time_point> m_graceEnd;    // a cancel's end of waiting for the answers due
};

void Run::run()
{
    try {
        while (!finished()) {
            m_connection.perform([&] { slice(); });
            finishLocally();
            report();
        }
    } catch (const std::exception&) {
        // The connection is gone (or closed under the copy): nothing more can be asked of it.
        giveUp(CopyFailure::connectionLost);
        finishLocally();
    }
    release(m_connection, m_pipe, m_ids);
    removeLeftBehind();
    if (m_firstFailure) {
        const File& failed = *m_firstFailure;
        throw RemoteFileError(CopyFailure::sentence(*failed.cause, outcomeOf(failed)), failed.notFound);
    }
    // A cancel that came once every file was in place stopped nothing: the copy is done.
    if (m_cancelled && m_completed < m_files.size()) {
        std::vector<std::string> left;
        for (const auto& file : m_files)
            if (file->leftBehind && file->mayExist)
                left.push_back(file->written);
        if (!left.empty())
            throw CopyCancelledError("The copy was cancelled.", CopyFailure::leftBehind(false, left));
        m_cancel.throwIfCancelled();
    }
}

// A channel the server went silent on may only be held by a slow step there (a flush to a busy
// disk): the temporary files it left are removed through the client's own channel, where it
// answers. Not one whose open is still unanswered: the open could make it after the removal.
void Run::removeLeftBehind()
{
    const auto removable = [](const auto& file) { return file->leftBehind && file->mayExist && file->made; };
    if (std::ranges::none_of(m_files, removable))
        return;
    try {
        m_connection.perform([&] {
            for (const auto& file : m_files) {
                if (!removable(file))
                    continue;
                m_client.removeLater(file->written);
                if (m_client.removedNow(file->written, SilentRemovalGrace))
                    file->mayExist = file->leftBehind = false;
            }
        });
    } catch (const std::exception&) {
        // The connection is gone: what is left is named.
    }
}

void Run::slice()
{
    if (!m_pipe) {
        try {
            m_pipe = m_client.pipeline(m_cancel);
        } catch (const CancelledError&) {
            // Cancelled while the channel opened: nothing was asked yet.
            m_cancelled = m_stopping = true;
            return;
        }
        if (!m_pipe) {
            giveUp("The server has no room for another SFTP channel.");
            return;
        }
        if (m_pipe->openHandles() > 0)
            m_maxFiles = std::clamp<size_t>(m_pipe->openHandles() / 2, 1, SftpBatch::MaxFiles);
    }
    const auto end = Clock::now() + Slice;
    for (;;) {
        if (!m_cancelled && m_cancel.isCancelled()) {
            m_cancelled = true;
            m_stopping = true;
            m_quietSince = Clock::now();
            for (File* file : m_active)
                abandon(*file);
        }
        startFiles();
        m_awaitingHelpers = false;
        for (File* file : m_active) {
            if (file->stage == Stage::Moving)
                feed(*file);
            else if (file->stage == Stage::Cleaning && file->job->shared)
                settle(*file);
        }
        const bool moved = m_pipe->step();
        if (m_pipe->failure()) {
            giveUp(*m_pipe->failure());
            return;
        }
        checkSilence();
        std::erase_if(m_active, [](const File* file) { return file->stage == Stage::Over; });
        if (finished() || !m_toFinish.empty() || Clock::now() >= end)
            return;
        // Helpers end on other connections, unheard on this socket: look again soon.
        if (!moved)
            pause(m_connection, end, m_awaitingHelpers ? 1ms : 50ms);
    }
}

void Run::startFiles()
{
    while (!m_stopping && m_next < m_files.size() && m_active.size() < m_maxFiles
           && (m_inFlight < (upload() ? WriteWindow : ReadWindow))) {
        File& file = *m_files[m_next++];
        m_active.push_back(&file);
        if (!upload()) {
            openRemote(file, file.job->from, SftpWire::OpenRead);
            continue;
        }
        file.fd = ::open(file.job->from.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
            fail(file, "Cannot open '" + file.job->from + "' for reading.");
            continue;
        }
        file.length = int64_t(st.st_size);
        file.written = temporaryNameBeside(file.job->to);
        file.mayExist = true;
        openRemote(file, file.written, SftpWire::OpenWrite | SftpWire::OpenCreate | SftpWire::OpenExclusive);
    }
}

void Run::request(File& file, uint8_t type, const std::function<void(SftpWire::Writer&)>& fields,
                  std::function<void(File&, Answer&)> onAnswer)
{
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(256 + file.written.size() + file.job->to.size()), type, id);
    fields(writer);
    writer.finish();
    track(file, id, std::move(onAnswer));
}

void Run::track(File& file, uint32_t id, std::function<void(File&, Answer&)> onAnswer, SftpPipeline::OnData onData,
                size_t dataLimit)
{
    ++file.answers;
    ++m_answers;
    m_ids.push_back(id);
    m_pipe->expect(id, [this, &file, onAnswer = std::move(onAnswer)](Answer& answer) {
        --file.answers;
        --m_answers;
        m_quietSince = Clock::now();
        onAnswer(file, answer);
        settle(file);
    }, std::move(onData), dataLimit);
}

void Run::openRemote(File& file, const std::string& path, uint32_t flags)
{
    request(file, SftpWire::Open, [&](SftpWire::Writer& writer) {
        writer.string(path).u32(flags);
        SftpWire::Attributes attributes;
        if (flags & SftpWire::OpenCreate)
            attributes.permissions = NewFileMode;
        writer.attributes(attributes);
    }, [this](File& f, Answer& answer) { onOpened(f, answer); });
}

void Run::onOpened(File& file, Answer& answer)
{
    if (answer.type == SftpWire::Handle) {
        file.handle = std::string(answer.fields.string());
        file.handleOpen = answer.fields.ok();
        file.made = upload();
        file.cut = file.inPlace;
        if (!file.handleOpen) {
            fail(file, CopyFailure::connectionLost);
            return;
        }
        if (file.stage == Stage::Cleaning) {
            abandon(file);
            return;
        }
        if (!upload()) {
            try {
                file.sink = std::make_unique<ReplacingFileSink>(
                    file.job->to, file.job->shared ? file.job->size : std::nullopt, file.job->mode);
            } catch (const std::exception& error) {
                fail(file, error.what());
                return;
            }
        }
        if (file.job->shared)
            file.job->shared->opened(upload() ? file.written : std::string(), file.sink.get());
        file.stage = Stage::Moving;
        feed(file);
        return;
    }
    const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
    if (!upload()) {
        fail(file, "Cannot open '" + file.job->from + "': " + SftpWire::statusReason(status) + ".",
             status == SftpWire::NoSuchFile);
        return;
    }
    file.mayExist = false;      // an exclusive open that failed made nothing
    if (file.stage == Stage::Cleaning)
        return;
    // A writable file in a folder that takes no new files: in place is the only way.
    if (status == SftpWire::PermissionDenied && file.job->old && !file.inPlace) {
        file.inPlace = true;
        file.written = file.job->to;
        openRemote(file, file.written, SftpWire::OpenWrite | SftpWire::OpenTruncate);
        return;
    }
    fail(file, CopyFailure::fromStatus(status));
}

void Run::feed(File& file)
{
    SharedFile* shared = file.job->shared;
    if (shared) {
        if (auto failure = shared->failure()) {
            fail(file, *failure);
            return;
        }
    }
    if (upload()) {
        while (file.stage == Stage::Moving && (shared ? !file.claimedAll : file.next < file.length)
               && m_inFlight < WriteWindow)
            sendWrite(file);
        if (file.stage == Stage::Moving && (shared ? file.claimedAll && helpersIn(file) : file.next >= file.length))
            endUpload(file);
        return;
    }
    if (shared) {
        // Exactly the part it claimed: the helpers read the rest.
        while (file.stage == Stage::Moving && m_inFlight < ReadWindow) {
            const int64_t count = nextCount(file, int64_t(m_pipe->readLength()));
            if (count == 0)
                break;
            sendRead(file, file.next, count);
        }
        if (file.stage == Stage::Moving && file.claimedAll && file.answers == 0 && file.done == file.next
            && helpersIn(file))
            finishDownload(file);
        return;
    }
    const int64_t listed = file.job->size.value_or(-1);
    while (file.stage == Stage::Moving && m_inFlight < ReadWindow && (file.length < 0 || file.next < file.length)) {
        if (file.next < listed) {
            const int64_t count = std::min<int64_t>(int64_t(m_pipe->readLength()), listed - file.next);
            sendRead(file, file.next, count);
            continue;
        }
        // Past what the listing showed, or with no listing: one read that finds the end, and
        // more at once only when the file turned out to hold more.
        const bool holdsMore = file.done > std::max<int64_t>(listed, 0);
        if (file.beyond >= (holdsMore ? 8u : 1u))
            break;
        sendRead(file, file.next, int64_t(m_pipe->readLength()));
    }
}

int64_t Run::nextCount(File& file, int64_t most)
{
    if (!file.job->shared)
        return std::min(most, file.length - file.next);
    const int64_t count = file.job->shared->claim(most);
    file.claimedAll = count == 0;
    return count;
}

bool Run::helpersIn(File& file)
{
    SharedFile& shared = *file.job->shared;
    const bool done = shared.helpersDone();
    if (auto failure = shared.failure()) {
        fail(file, *failure);
        return false;
    }
    m_awaitingHelpers |= !done;
    return done;
}

void Run::sendWrite(File& file)
{
    const int64_t offset = file.next;
    const auto count = size_t(nextCount(file, int64_t(m_pipe->writeLength())));
    if (count == 0)
        return;
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(count + 64 + file.handle.size()), SftpWire::Write, id);
    writer.string(file.handle).u64(uint64_t(offset));
    // The data is read from the file straight into the request.
    uint8_t* into = writer.reserveData(count);
    ssize_t got;
    do
        got = ::pread(file.fd, into, count, off_t(offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        const int error = errno;
        writer.cancel();
        if (got < 0)
            fail(file, "Cannot read '" + file.job->from + "': " + systemErrorText(error) + ".");
        else
            fail(file, "The copy of '" + file.job->to + "' came out " + std::to_string(offset)
                           + " bytes long on the server instead of " + std::to_string(file.length) + ".");
        return;
    }
    writer.finish(size_t(got));
    file.next += got;
    m_inFlight += got;
    track(file, id, [this, got](File& f, Answer& answer) {
        m_inFlight -= got;
        if (f.stage == Stage::Cleaning || f.stage == Stage::Over)
            return;
        if (!answer.isOk()) {
            writeRefused(f, answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage);
            return;
        }
        f.done += got;
        if (f.stage == Stage::Closing && !f.handleOpen)
            putInPlace(f);
    });
}

void Run::writeRefused(File& file, uint32_t status)
{
    // The plain protocol has no "disk full" answer (OpenSSH says "failure"); the folder's
    // free room tells, where the server says it. It is asked before the failure removes the
    // temporary file, which makes room again: the server answers in the order it is asked.
    if (status != SftpWire::Failure || !m_pipe->offers(SftpPipeline::statvfs)) {
        fail(file, CopyFailure::fromStatus(status));
        return;
    }
    const std::string folder = folderOf(file.written);
    request(file, SftpWire::Extended, [&](SftpWire::Writer& writer) {
        writer.string(SftpPipeline::statvfs).string(folder);
    }, [](File& f, Answer& answer) {
        if (saysNearlyFull(answer))
            f.cause = CopyFailure::serverFull;
    });
    fail(file, CopyFailure::fromStatus(status));
}

void Run::endUpload(File& file)
{
    closeSource(file);
    if (const auto& old = file.job->old; old && !file.inPlace) {
        // The new file takes the old one's owner where the server lets it, then its mode (in
        // that order, since a change of owner clears the set-id bits). Either may be refused.
        if (!old->owner.empty() && !old->group.empty()) {
            SftpWire::Attributes owner;
            try {
                owner.uid = uint32_t(std::stoul(old->owner));
                owner.gid = uint32_t(std::stoul(old->group));
            } catch (const std::exception&) {
            }
            if (owner.uid)
                request(file, SftpWire::Fsetstat, [&](SftpWire::Writer& w) { w.string(file.handle).attributes(owner); },
                        [](File&, Answer&) {});
        }
        SftpWire::Attributes mode;
        mode.permissions = uint32_t(old->permissions & 07777);
        request(file, SftpWire::Fsetstat, [&](SftpWire::Writer& w) { w.string(file.handle).attributes(mode); },
                [](File&, Answer&) {});
    }
    if (file.job->old && m_pipe->offers(SftpPipeline::fsync)) {
        // On the server's disk before it replaces the old file, so a crash there leaves the
        // old file or the whole new one.
        request(file, SftpWire::Extended, [&](SftpWire::Writer& w) { w.string(SftpPipeline::fsync).string(file.handle); },
                [this](File& f, Answer& answer) {
                    if (!answer.isOk() && f.stage != Stage::Cleaning && f.stage != Stage::Over)
                        fail(f, CopyFailure::fromStatus(answer.status));
                });
    }
    file.stage = Stage::Closing;
    sendClose(file);
}

void Run::sendClose(File& file)
{
    file.closeSent = true;
    request(file, SftpWire::Close, [&](SftpWire::Writer& writer) { writer.string(file.handle); },
            [this](File& f, Answer& answer) {
                f.handleOpen = false;
                if (f.stage != Stage::Closing)
                    return;
                if (!answer.isOk()) {
                    fail(f, CopyFailure::fromStatus(answer.status));
                    return;
                }
                putInPlace(f);
            });
}

void Run::putInPlace(File& file)
{
    // Every write acknowledged and the file closed: it is whole on the server (a shared file's
    // helpers were done before its close).
    if (file.done != (file.job->shared ? file.next : file.length) || file.handleOpen)
        return;
    // The last moment a cancel can keep the old file; once the rename is asked, its answer
    // decides, and a cancel after it finds the new file in place.
    if (!file.inPlace && m_cancel.isCancelled()) {
        m_cancelled = m_stopping = true;
        abandon(file);
        return;
    }
    if (file.inPlace) {
        complete(file);
        return;
    }
    file.stage = Stage::Renaming;
    request(file, SftpWire::Extended, [&](SftpWire::Writer& writer) {
        writer.string(SftpPipeline::posixRename).string(file.written).string(file.job->to);
    }, [this](File& f, Answer& answer) {
        if (f.stage != Stage::Renaming)
            return;
        if (!answer.isOk()) {
            fail(f, CopyFailure::fromStatus(answer.status));
            return;
        }
        f.mayExist = false;
        complete(f);
    });
}

void Run::sendRead(File& file, int64_t offset, int64_t length)
{
    // Reads past the listed size are not counted against the window: most find the end at once.
    const int64_t listed = file.job->size.value_or(-1);
    const bool pastListing = offset >= listed;
    const int64_t counted = pastListing ? 0 : length;
    const uint32_t id = m_pipe->nextId();
    SftpWire::Writer writer(m_pipe->outgoing(64 + file.handle.size()), SftpWire::Read, id);
    writer.string(file.handle).u64(uint64_t(offset)).u32(uint32_t(length));
    writer.finish();
    file.next = std::max(file.next, offset + length);
    m_inFlight += counted;
    file.beyond += pastListing;
    track(file, id, [this, offset, length, counted, pastListing](File& f, Answer& answer) {
        m_inFlight -= counted;
        f.beyond -= pastListing;
        onRead(f, offset, length, answer);
    }, [&file, offset](size_t at, ByteView piece) {
        // Straight from the channel's buffer to the file: nothing is copied on the way.
        if (file.stage != Stage::Moving || file.localFailure || !file.sink)
            return;
        try {
            file.sink->writeAt(piece, offset + int64_t(at));
        } catch (const std::exception& error) {
            file.localFailure = error.what();
        }
    }, size_t(length));
}

void Run::onRead(File& file, int64_t offset, int64_t asked, Answer& answer)
{
    if (file.stage != Stage::Moving)
        return;
    if (file.localFailure) {
        fail(file, *file.localFailure);
        return;
    }
    if (answer.type == SftpWire::Data) {
        const int64_t got = int64_t(answer.dataLength);
        // No data is no progress: asked again it could come back empty for ever.
        if (got == 0) {
            fail(file, "The server sent no data for a read of '" + file.job->from + "', so the copy was stopped.");
            return;
        }
        file.done += got;
        if (file.length >= 0 && offset + got > file.length)
            file.length = -1;   // it grew after an end was seen
        // A short answer: the rest of the range is asked again, and finds the end if it is one.
        if (got < asked)
            sendRead(file, offset + got, asked - got);
    } else if (answer.type == SftpWire::Status && answer.status == SftpWire::EndOfFile) {
        if (file.job->shared) {
            fail(file, "'" + file.job->from + "' became shorter while it was copied.");
            return;
        }
        file.length = file.length < 0 ? offset : std::min(file.length, offset);
    } else {
        const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
        fail(file, "Cannot read '" + file.job->from + "': " + SftpWire::statusReason(status) + ".");
        return;
    }
    feed(file);
    if (file.length >= 0 && file.done == file.length && file.answers == 0)
        finishDownload(file);
}

void Run::finishDownload(File& file)
{
    // The reads answered before a file was cut hold its old bytes and the next find its new
    // end, so a file cut while read ends where it was never long: only its size then tells. A
    // file of the kernel's (/proc) says it is empty however much it gives, so only one that
    // was longer is taken as cut. An end at the listed size or past it is no cut, and a shared
    // file's helpers find such an end themselves.
    const int64_t listed = file.job->size.value_or(-1);
    if (!file.job->shared && !file.sizeAsked && !(listed >= 0 && file.length >= listed)) {
        file.sizeAsked = true;
        request(file, SftpWire::Fstat, [&](SftpWire::Writer& writer) { writer.string(file.handle); },
                [this](File& f, Answer& answer) {
                    if (f.stage != Stage::Moving)
                        return;
                    if (answer.type == SftpWire::Attrs) {
                        const SftpWire::Attributes attributes = answer.fields.attributes();
                        const int64_t size = attributes.size ? int64_t(*attributes.size) : -1;
                        if (answer.fields.ok() && size >= 0 && size < f.length
                            && (size > 0 || f.job->size.value_or(0) > 0)) {
                            fail(f, "'" + f.job->from + "' became shorter while it was copied.");
                            return;
                        }
                    }
                    finishDownload(f);
                });
        return;
    }
    // Whole: the server's file is closed and the local one is put in place off the queue.
    sendClose(file);
    file.stage = Stage::Finishing;
    m_toFinish.push_back(&file);
}

void Run::complete(File& file)
{
    ++m_completed;
    file.stage = Stage::Over;
    closeSource(file);
    m_finished.push_back(&file);
}

void Run::fail(File& file, std::string cause, bool notFound)
{
    if (!file.cause) {
        file.cause = std::move(cause);
        file.notFound = notFound;
    }
    if (!m_firstFailure)
        m_firstFailure = &file;
    m_stopping = true;
    abandon(file);
}

void Run::abandon(File& file)
{
    // A rename already asked for is not undone by removing its temporary: its answer decides.
    if (file.stage == Stage::Over || file.stage == Stage::Finishing || file.stage == Stage::Renaming)
        return;
    file.stage = Stage::Cleaning;
    closeSource(file);
    // A shared file's helpers may still write into its local file: it goes once they stopped.
    if (file.job->shared)
        file.job->shared->stop();
    else if (file.sink)
        file.sink->abandon();
    if (file.handleOpen && !file.closeSent)
        sendClose(file);
    // An open still out may yet make the temporary file: its answer comes back here.
    const bool opening = !file.handleOpen && file.mayExist && !file.closeSent;
    if (upload() && file.mayExist && !file.inPlace && !file.removeSent && !opening) {
        file.removeSent = true;
        request(file, SftpWire::Remove, [&](SftpWire::Writer& writer) { writer.string(file.written); },
                [](File& f, Answer& answer) {
                    if (answer.isOk() || (answer.type == SftpWire::Status && answer.status == SftpWire::NoSuchFile))
                        f.mayExist = false;
                    else
                        f.leftBehind = true;
                });
    }
    settle(file);
}

void Run::settle(File& file)
{
    if (file.stage != Stage::Cleaning || file.answers > 0)
        return;
    if (file.job->shared) {
        if (!file.job->shared->helpersDone()) {
            m_awaitingHelpers = true;
            return;
        }
        if (file.sink)
            file.sink->abandon();
    }
    file.stage = Stage::Over;
}

void Run::checkSilence()
{
    if (m_answers == 0) {
        m_quietSince = Clock::now();
        return;
    }
    // After a cancel the server gets only a moment in all to answer what was left: one that
    // answers, but slowly, would hold the cancel for as long as its answers take.
    if (m_cancelled && !m_graceEnd)
        m_graceEnd = graceEnd(m_cancel);
    const bool over = m_cancelled ? Clock::now() > *m_graceEnd
                                  : Clock::now() - std::max(m_pipe->lastHeard(), m_quietSince) > m_silenceLimit;
    if (over)
        giveUp(CopyFailure::serverSilent);
}

void Run::giveUp(const std::string& cause)
{
    // Nothing more can be asked: whatever a file may have left on the server stays there.
    m_stopping = true;
    for (File* file : m_active) {
        if (file->stage == Stage::Over || file->stage == Stage::Finishing)
            continue;
        if (!m_cancelled) {
            if (!file->cause)
                file->cause = cause;
            if (!m_firstFailure)
                m_firstFailure = file;
        }
        closeSource(*file);
        if (SharedFile* shared = file->job->shared) {
            shared->stop();
            shared->waitForHelpers();
        }
        if (file->sink)
            file->sink->abandon();
        if (upload() && file->mayExist && !file->inPlace) {
            file->leftBehind = true;
            m_client.removeLater(file->written);
        }
        file->stage = Stage::Over;
    }
    // With no file in flight to carry it, the first of those never started does: the batch
    // stopped short, and that is never a success.
    if (!m_cancelled && !m_firstFailure && m_next < m_files.size()) {
        File& next = *m_files[m_next];
        next.cause = cause;
        m_firstFailure = &next;
    }
    std::erase_if(m_active, [](const File* file) { return file->stage == Stage::Over; });
}

void Run::closeSource(File& file)
{
    if (file.fd >= 0)
        ::close(std::exchange(file.fd, -1));
}

std::string Run::outcomeOf(const File& failed) const
{
    if (failed.cut)
        return CopyFailure::cutInPlace(failed.job->to);
    if (!upload()) {
        if (failed.sink)
            return failed.sink->outcome().value_or("");
        struct stat st {};
        return ::stat(failed.job->to.c_str(), &st) == 0 ? CopyFailure::oldKept : CopyFailure::nothingLeft;
    }
    std::vector<std::string> left;
    for (const auto& file : m_files)
        if (file->leftBehind && file->mayExist)
            left.push_back(file->written);
    const bool oldKept = failed.job->old.has_value();
    if (!left.empty())
        return CopyFailure::leftBehind(oldKept, left);
    return oldKept ? CopyFailure::oldKept : CopyFailure::nothingLeft;
}

void Run::finishLocally()
{
    for (File* file : std::exchange(m_toFinish, {})) {
        // Whole, but a cancel that came before it replaces the old file keeps the old one.
        if (m_cancel.isCancelled()) {
            file->sink->abandon();
            file->stage = Stage::Over;
            m_cancelled = m_stopping = true;
            continue;
        }
        try {
            file->sink->close();
            ++m_completed;
            file->stage = Stage::Over;
            m_finished.push_back(file);
        } catch (const std::exception& error) {
            file->sink->abandon();
            file->cause = error.what();
            if (!m_firstFailure)
                m_firstFailure = file;
            m_stopping = true;
            file->stage = Stage::Over;
        }
    }
}

void Run::report()
{
    if (!m_progress) {
        m_finished.clear();
        return;
    }
    for (File* file : m_active) {
        if (file->stage == Stage::Moving && file->done != file->reported && file->done > 0) {
            file->reported = file->done;
            m_progress(file->index, file->done, false);
        }
    }
    for (File* file : std::exchange(m_finished, {}))
        m_progress(file->index, file->done, true);
}

} // namespace

std::vector<std::optional<RemoteFileEntry>> SftpBatch::lstatAll(SftpClient& client,
                                                                const std::vector<std::string>& paths,
                                                                const CancelToken& cancel)
{
    constexpr size_t InFlight = 256;
    SshConnection& connection = *client.connection();
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(connection.options().operationTimeout));
    std::vector<std::optional<RemoteFileEntry>> entries(paths.size());
    std::shared_ptr<SftpPipeline> pipe;
    std::vector<uint32_t> ids;
    std::optional<RemoteFileError> failure;
    size_t next = 0;
    size_t answered = 0;
    auto quietSince = Clock::now();
    const auto ask = [&] {
        const size_t i = next++;
        const uint32_t id = pipe->nextId();
        SftpWire::Writer writer(pipe->outgoing(64 + paths[i].size()), SftpWire::Lstat, id);
        writer.string(paths[i]);
        writer.finish();
        ids.push_back(id);
        pipe->expect(id, [&, i](Answer& answer) {
            ++answered;
            quietSince = Clock::now();
            if (answer.type == SftpWire::Attrs) {
                const SftpWire::Attributes attributes = answer.fields.attributes();
                if (answer.fields.ok()) {
                    entries[i] = SftpWire::entryFrom(attributes, SftpClient::fileName(paths[i]), paths[i]);
                    return;
                }
            }
            const uint32_t status = answer.type == SftpWire::Status ? answer.status : SftpWire::BadMessage;
            if (status == SftpWire::NoSuchFile)
                return;
            if (!failure)
                failure.emplace("Cannot read '" + paths[i] + "': " + SftpWire::statusReason(status) + ".");
        });
    };
    try {
        while (answered < paths.size() && !failure) {
            cancel.throwIfCancelled();
            connection.perform([&] {
                if (!pipe && !(pipe = client.pipeline(cancel)))
                    throw RemoteFileError("The server has no room for another SFTP channel.");
                const auto end = Clock::now() + Slice;
                for (;;) {
                    while (next < paths.size() && next - answered < InFlight)
                        ask();
                    const bool moved = pipe->step();
                    if (pipe->failure())
                        throw RemoteFileError(*pipe->failure());
                    if (answered == paths.size() || failure || cancel.isCancelled() || Clock::now() >= end)
                        return;
                    if (Clock::now() - std::max(pipe->lastHeard(), quietSince) > limit)
                        throw RemoteFileError(CopyFailure::serverSilent);
                    if (!moved)
                        pause(connection, end);
                }
            });
        }
    } catch (...) {
        release(connection, pipe, ids);
        throw;
    }
    release(connection, pipe, ids);
    if (failure)
        throw *failure;
    return entries;
}

void SftpBatch::run(SftpClient& client, Way way, const std::vector<BatchFile>& files, const BatchProgress& progress,
                    const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    Run(client, way, files, progress, cancel).run();
}

} // namespace ostrel::sessions
