#include "OstrelSessions/Sftp/ParallelCopy.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpRange.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

using namespace std::chrono_literals;

constexpr size_t ReadPiece = size_t{1} << 20;
constexpr size_t WritePiece = size_t{4} << 20;
// An extra connection that does not come up soon is not worth waiting for.
constexpr double HelperConnectTimeout = 10;
// The rate is weighed over at least this long: the bytes of a range arrive in bursts, as its
// connection's turns on its queue end.
constexpr double ProbeTime = 0.2;

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

[[noreturn]] void throwSystem(const std::string& path)
{
    throw RemoteFileError("'" + path + "': " + systemErrorText(errno) + ".");
}

} // namespace

// One copy's shared state: the next range to hand out, the running total and the first failure.
struct ParallelCopy::Run {
    int64_t size = 0;
    // The next range a connection takes; by default each in turn from the start.
    SftpRange::Take take;
    // Whether a connection that comes up now still finds work.
    std::function<bool()> roomLeft;
    // When set, the first connection runs this instead of taking ranges: a failure of it is the
    // copy's, whatever the others said.
    std::function<void(SftpClient& client)> lead;
    std::exception_ptr leadError;
    // Moves ranges on the client's own channel until none is left; false when it has none.
    std::function<bool(SftpClient& client, const SftpRange::Take& take, const CancelToken& stop)> moveOnChannel;
    // Moves one range the plain way.
    std::function<void(SftpClient& client, int64_t start, int64_t length, const CancelToken& stop)> moveRange;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    platform::CancelSource stop;
    std::mutex errorLock;           // guards firstError
    std::exception_ptr firstError;

    void fail(std::exception_ptr error)
    {
        {
            std::lock_guard lock(errorLock);
            if (!firstError)
                firstError = std::move(error);
        }
        stop.cancel();
    }
};

std::optional<SshOptions> ParallelCopy::quietOptions(SshConnection& connection)
{
    const std::optional<HostKeyInfo> key = connection.acceptedHostKey();
    if (!key)
        return std::nullopt;
    SshOptions options = connection.options();
    std::erase_if(options.auth, [](const SshAuth& auth) { return std::holds_alternative<KeyboardInteractiveAuth>(auth); });
    if (options.auth.empty())
        return std::nullopt;
    options.hostKeyVerifier = [accepted = key->keyBytes](const HostKeyInfo& offered, std::function<void(bool)> done) {
        done(offered.keyBytes == accepted);
    };
    options.connectTimeout = std::min(options.connectTimeout, HelperConnectTimeout);
    if (options.jumpHost) {
        const auto jump = connection.jumpConnection();
        const auto jumpOptions = jump ? quietOptions(*jump) : std::nullopt;
        if (!jumpOptions)
            return std::nullopt;
        options.jumpHost = Indirect<SshOptions>(*jumpOptions);
    }
    return options;
}

struct ParallelCopy::Opened {
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<SftpClient> sftp;
};

ParallelCopy::ParallelCopy(std::shared_ptr<SftpClient> primary, int connections, const CancelToken& cancel,
                           Opening opening)
    : m_wanted(connections)
{
    const std::shared_ptr<SshConnection> first = primary->connection();
    m_clients.push_back(std::move(primary));
    if (connections > 1)
        m_quiet = quietOptions(*first);
    if (opening == Opening::WhenWorth)
        return;
    if (opening == Opening::Alongside) {
        startOpening();
        return;
    }
    std::stop_callback link(cancel.stopToken(), [this] { m_stopOpening.cancel(); });
    startOpening();
    takeOpened(true);
    if (cancel.isCancelled()) {
        closeExtra();
        throw CancelledError("Cancelled.");
    }
}

void ParallelCopy::startOpening()
{
    std::lock_guard lock(m_lock);
    if (m_openingStarted || !m_quiet)
        return;
    m_openingStarted = true;
    // Side by side, so a refusal costs one handshake's time, not one each.
    for (int i = 1; i < m_wanted; ++i)
        m_opening.push_back(platform::TaskPool::shared().run([options = *m_quiet, stop = m_stopOpening.token()] {
            auto connection = SshConnection::create(options);
            try {
                connection->connect(stop);
                return Opened{connection, SftpClient::open(connection)};
            } catch (...) {
                connection->close();
                throw;
            }
        }));
}

std::vector<std::shared_ptr<SftpClient>> ParallelCopy::takeOpened(bool wait)
{
    std::vector<std::shared_ptr<SftpClient>> joined;
    std::lock_guard lock(m_lock);
    std::erase_if(m_opening, [&](std::future<Opened>& each) {
        if (!wait && each.wait_for(0s) != std::future_status::ready)
            return false;
        try {
            Opened opened = each.get();
            m_extra.push_back(std::move(opened.connection));
            m_clients.push_back(opened.sftp);
            joined.push_back(std::move(opened.sftp));
        } catch (const std::exception&) {
            // Refused, would have asked, the server's limit or a cancel: done without.
        }
        return true;
    });
    return joined;
}

bool ParallelCopy::worthOpening(int64_t left, double throughput, double openingSeconds)
{
    constexpr double CautiousGain = 2;
    if (left <= 0 || throughput <= 0)
        return false;
    const double alone = double(left) / throughput;
    const double wide = alone <= openingSeconds ? alone : openingSeconds + (alone - openingSeconds) / CautiousGain;
    return alone - wide > openingSeconds;
}

size_t ParallelCopy::connectionCount() const
{
    std::lock_guard lock(m_lock);
    return m_clients.size();
}

bool ParallelCopy::openingStarted() const
{
    std::lock_guard lock(m_lock);
    return m_openingStarted;
}

ParallelCopy::~ParallelCopy()
{
    m_stopOpening.cancel();
    closeExtra();
}

void ParallelCopy::closeExtra() noexcept
{
    std::lock_guard lock(m_lock);
    // In the background: a server that stopped answering would hold a cancelled copy for as
    // long as closing its connections waits.
    for (size_t i = 1; i < m_clients.size(); ++i) {
        std::shared_ptr<SshConnection> connection = i - 1 < m_extra.size() ? m_extra[i - 1] : nullptr;
        platform::TaskPool::shared().post([client = m_clients[i], connection] {
            client->close();
            if (connection)
                connection->close();
        });
    }
    // Those still opening are closed once they give up or come up.
    for (auto& each : m_opening)
        platform::TaskPool::shared().post([held = std::make_shared<std::future<Opened>>(std::move(each))] {
            try {
                Opened opened = held->get();
                opened.sftp->close();
                opened.connection->close();
            } catch (const std::exception&) {
            }
        });
    m_opening.clear();
    m_clients.resize(std::min<size_t>(m_clients.size(), 1));
    m_extra.clear();
}

// Every connection takes ranges until none is left, and one that comes up meanwhile joins in;
// this thread decides whether to open more, reports the running total and passes the first
// failure on once all have stopped.
void ParallelCopy::runRanges(Run& run, const ProgressCallback& progress, const CancelToken& cancel)
{
    std::stop_callback link(cancel.stopToken(), [&run] { run.stop.cancel(); });
    if (!run.take) {
        run.take = [&run]() -> std::optional<SftpRange::Range> {
            const int64_t start = run.next.fetch_add(RangeSize);
            if (start >= run.size)
                return std::nullopt;
            return SftpRange::Range{start, std::min(RangeSize, run.size - start)};
        };
        run.roomLeft = [&run] { return run.next < run.size; };
    }
    std::vector<std::future<void>> workers;
    const auto work = [&](std::shared_ptr<SftpClient> client) {
        const bool leads = run.lead && workers.empty();
        workers.push_back(platform::TaskPool::shared().run([&run, leads, client = std::move(client)] {
            const CancelToken stop = run.stop.token();
            const SftpRange::Take& take = run.take;
            if (leads) {
                try {
                    run.lead(*client);
                } catch (...) {
                    run.leadError = std::current_exception();
                }
                return;
            }
            try {
                if (run.moveOnChannel(*client, take, stop))
                    return;
                while (const auto range = take()) {
                    stop.throwIfCancelled();
                    run.moveRange(*client, range->start, range->length, stop);
                }
            } catch (...) {
                run.fail(std::current_exception());
            }
        }));
    };
    {
        std::lock_guard lock(m_lock);
        for (const auto& client : m_clients)
            work(client);
    }
    bool weighed = openingStarted() || !m_quiet;
    // The rate weighed is the fastest the copy moved over any ProbeTime since its first bytes:
    // a copy's start stalls now and then (a new channel, the server's first writes), and a rate
    // taken across such a stall would open connections that do not pay.
    std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples;
    std::optional<int64_t> firstBytes;
    double fastest = 0;
    int64_t reported = -1;
    for (size_t waited = 0; waited < workers.size();) {
        if (workers[waited].wait_for(weighed ? 100ms : 10ms) == std::future_status::ready) {
            ++waited;
            continue;
        }
        if (const int64_t done = run.done; !weighed && done > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (!firstBytes)
                firstBytes = done;
            samples.emplace_back(now, done);
            while (samples.size() > 2 && now - samples[1].first >= std::chrono::duration<double>(ProbeTime))
                samples.pop_front();
            if (const double elapsed = std::chrono::duration<double>(now - samples.front().first).count();
                elapsed >= ProbeTime)
                fastest = std::max(fastest, double(done - samples.front().second) / elapsed);
            if (done - *firstBytes >= ProbeSize && fastest > 0) {
                weighed = true;
                if (worthOpening(run.size - done, fastest))
                    startOpening();
            }
        }
        if (run.roomLeft() && !run.stop.token().isCancelled())
            for (auto& client : takeOpened(false))
                work(std::move(client));
        if (progress && run.done != reported)
            progress(reported = run.done);
    }
    // A lead that succeeded saw every helper's range in and put the file in place, whenever a
    // cancel came: the copy is done. It said so itself when a cancel kept the old file, and
    // named what it could not remove.
    if (run.lead && run.leadError && cancel.isCancelled()) {
        try {
            std::rethrow_exception(run.leadError);
        } catch (const CopyCancelledError&) {
            throw;
        } catch (...) {
        }
        throw CancelledError("Cancelled.");
    }
    if (run.leadError)
        std::rethrow_exception(run.leadError);
    // A cancel may end some ranges with other failures (a close cut short): it is still a cancel.
    // Here nothing has replaced the old file yet, so a cancel until now keeps it.
    if (!run.lead)
        cancel.throwIfCancelled();
    if (run.firstError && !run.lead)
        std::rethrow_exception(run.firstError);
    if (progress)
        progress(run.size);
}

void ParallelCopy::runShared(SftpBatch::Way way, const BatchFile& file, int64_t size, const ProgressCallback& progress,
                             const CancelToken& cancel)
{
    const bool upload = way == SftpBatch::Way::Upload;
    Descriptor local{upload ? ::open(file.from.c_str(), O_RDONLY | O_CLOEXEC) : -1};
    if (upload && local.fd < 0)
        throw RemoteFileError("Cannot open '" + file.from + "' for reading.");
    SharedFile shared(size);
    Run run;
    run.size = size;
    shared.onStop = [&run] { run.stop.cancel(); };
    run.take = [&shared] { return shared.take(); };
    run.roomLeft = [&shared] { return !shared.helpersDone(); };
    BatchFile job = file;
    job.shared = &shared;
    run.lead = [&](SftpClient& client) {
        // However the batch ends, no helper waits for it any more.
        struct Stop {
            SharedFile& shared;
            ~Stop() { shared.stop(); }
        } stop{shared};
        int64_t counted = 0;
        SftpBatch::run(client, way, {job}, [&](size_t, int64_t done, bool) {
            run.done += done - counted;
            counted = done;
        }, cancel);
    };
    run.moveOnChannel = [&](SftpClient& client, const SftpRange::Take& take, const CancelToken& stop) {
        if (!shared.join(stop))
            return true;
        std::exception_ptr failure;
        const SftpRange::Moved moved = [&run](int64_t n) { run.done += n; };
        try {
            // A connection without a channel of its own takes nothing and just does not help.
            if (upload)
                SftpRange::upload(client, local.fd, file.from, take, shared.remotePath(), moved, stop);
            else
                SftpRange::download(client, file.from, take, *shared.sink(), moved, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        shared.leave(failure);
        if (failure)
            std::rethrow_exception(failure);
        return true;
    };
    runRanges(run, progress, cancel);
}

void ParallelCopy::download(const std::string& remotePath, const std::string& localPath, int64_t size,
                            const ProgressCallback& progress, const CancelToken& cancel, std::optional<uint32_t> mode)
{
    cancel.throwIfCancelled();
    if (m_clients.front()->batches(SftpBatch::Way::Download)) {
        runShared(SftpBatch::Way::Download, {remotePath, localPath, size, std::nullopt, nullptr, mode}, size, progress,
                  cancel);
        return;
    }
    // Every range lands in one temporary file, which replaces the target once all are in.
    ReplacingFileSink local(localPath, size, mode);
    Run run;
    run.size = size;
    run.moveOnChannel = [&](SftpClient& client, const SftpRange::Take& take, const CancelToken& stop) {
        return SftpRange::download(client, remotePath, take, local, [&](int64_t n) { run.done += n; }, stop);
    };
    run.moveRange = [&](SftpClient& client, int64_t start, int64_t length, const CancelToken& stop) {
        auto source = client.openRange(remotePath, start, length, stop);
        try {
            for (int64_t at = start; at < start + length;) {
                stop.throwIfCancelled();
                auto piece = source->read(size_t(std::min<int64_t>(int64_t(ReadPiece), start + length - at)));
                if (!piece || piece->empty())
                    throw RemoteFileError("'" + remotePath + "' became shorter while it was copied.");
                local.writeAt(*piece, at);
                at += int64_t(piece->size());
                run.done += int64_t(piece->size());
            }
        } catch (...) {
            source->close();
            throw;
        }
        source->close();
    };
    writeWhole(local, [&] { runRanges(run, progress, cancel); });
}

void ParallelCopy::upload(const std::string& localPath, const std::string& remotePath, int64_t size,
                          const ProgressCallback& progress, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    SftpClient& first = *m_clients.front();
    if (first.batches(SftpBatch::Way::Upload)) {
        // The batch replaces a plain file, keeping its mode and owner; a link or a folder in
        // the way is left to the plain road's rules.
        const auto old = first.lstatAll({remotePath}, cancel).front();
        if (!old || (!old->isLink && !old->isDirectory)) {
            runShared(SftpBatch::Way::Upload, {localPath, remotePath, std::nullopt, old}, size, progress, cancel);
            return;
        }
    }
    Descriptor local{::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (local.fd < 0)
        throw RemoteFileError("Cannot open '" + localPath + "' for reading.");
    // Made once, empty, under a temporary name; every range then writes into it in place, and
    // it replaces the target once all are in.
    const auto replacement = m_clients.front()->openReplacement(remotePath, size, cancel);
    const std::string temporary = replacement->temporaryPath();
    Run run;
    run.size = size;
    run.moveOnChannel = [&](SftpClient& client, const SftpRange::Take& take, const CancelToken& stop) {
        return SftpRange::upload(client, local.fd, localPath, take, temporary, [&](int64_t n) { run.done += n; }, stop);
    };
    run.moveRange = [&](SftpClient& client, int64_t start, int64_t length, const CancelToken& stop) {
        auto sink = client.openWriteAt(temporary, start, stop);
        try {
            Bytes piece;
            for (int64_t at = start; at < start + length;) {
                stop.throwIfCancelled();
                piece.resize(size_t(std::min<int64_t>(int64_t(WritePiece), start + length - at)));
                const ssize_t n = ::pread(local.fd, piece.data(), piece.size(), off_t(at));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throwSystem(localPath);
                if (n == 0)
                    throw RemoteFileError("'" + localPath + "' became shorter while it was copied.");
                sink->write(ByteView(piece.data(), size_t(n)), stop);
                at += n;
                run.done += n;
            }
        } catch (...) {
            sink->abandon();
            throw;
        }
        sink->close();
    };
    writeWhole(*replacement, [&] { runRanges(run, progress, cancel); });
}

} // namespace ostrel::sessions
