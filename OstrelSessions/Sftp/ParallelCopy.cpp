#include "OstrelSessions/Sftp/ParallelCopy.h"

#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

void writeAt(int fd, ByteView bytes, int64_t offset, const std::string& path)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + int64_t(done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwSystem(path);
        }
        done += size_t(n);
    }
}

} // namespace

// One copy's shared state: the next range to hand out, the running total and the first failure.
struct ParallelCopy::Run {
    int64_t size = 0;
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

ParallelCopy::ParallelCopy(std::shared_ptr<SftpClient> primary, int connections, const CancelToken& cancel)
{
    const std::shared_ptr<SshConnection> first = primary->connection();
    m_clients.push_back(std::move(primary));
    const auto options = connections > 1 ? quietOptions(*first) : std::nullopt;
    if (!options)
        return;
    // Opened side by side, so a refusal costs one handshake's time, not one each.
    struct Opened {
        std::shared_ptr<SshConnection> connection;
        std::shared_ptr<SftpClient> sftp;
    };
    std::vector<std::future<Opened>> opening;
    for (int i = 1; i < connections; ++i)
        opening.push_back(platform::TaskPool::shared().run([options, cancel]() -> Opened {
            auto connection = SshConnection::create(*options);
            try {
                connection->connect(cancel);
                return {connection, SftpClient::open(connection)};
            } catch (...) {
                connection->close();
                throw;
            }
        }));
    bool cancelled = false;
    for (auto& each : opening) {
        try {
            Opened opened = each.get();
            m_extra.push_back(std::move(opened.connection));
            m_clients.push_back(std::move(opened.sftp));
        } catch (const CancelledError&) {
            cancelled = true;
        } catch (const std::exception&) {
            // Refused, would have asked, or the server's limit: the copy goes on without it.
        }
    }
    if (cancelled || cancel.isCancelled()) {
        closeExtra();
        throw CancelledError("Cancelled.");
    }
}

ParallelCopy::~ParallelCopy()
{
    closeExtra();
}

void ParallelCopy::closeExtra() noexcept
{
    for (size_t i = 1; i < m_clients.size(); ++i)
        m_clients[i]->close();
    m_clients.resize(std::min<size_t>(m_clients.size(), 1));
    for (const auto& connection : m_extra)
        connection->close();
    m_extra.clear();
}

// Every connection takes ranges until none is left; this thread reports the running total
// meanwhile and passes the first failure on once all have stopped.
void ParallelCopy::runRanges(Run& run, const ProgressCallback& progress, const CancelToken& cancel)
{
    std::stop_callback link(cancel.stopToken(), [&run] { run.stop.cancel(); });
    std::vector<std::future<void>> workers;
    for (const auto& client : m_clients)
        workers.push_back(platform::TaskPool::shared().run([&run, client] {
            const CancelToken stop = run.stop.token();
            try {
                for (;;) {
                    stop.throwIfCancelled();
                    const int64_t start = run.next.fetch_add(RangeSize);
                    if (start >= run.size)
                        return;
                    run.moveRange(*client, start, std::min(RangeSize, run.size - start), stop);
                }
            } catch (...) {
                run.fail(std::current_exception());
            }
        }));
    int64_t reported = -1;
    for (auto& worker : workers)
        while (worker.wait_for(100ms) != std::future_status::ready)
            if (progress && run.done != reported)
                progress(reported = run.done);
    if (run.firstError)
        std::rethrow_exception(run.firstError);
    if (progress)
        progress(run.size);
}

void ParallelCopy::download(const std::string& remotePath, const std::string& localPath, int64_t size,
                            const ProgressCallback& progress, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    Descriptor local{::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (local.fd < 0)
        throw RemoteFileError("Cannot create '" + localPath + "'.");
    if (::ftruncate(local.fd, off_t(size)) != 0)
        throwSystem(localPath);
    Run run;
    run.size = size;
    run.moveRange = [&](SftpClient& client, int64_t start, int64_t length, const CancelToken& stop) {
        auto source = client.openRange(remotePath, start, length);
        try {
            for (int64_t at = start; at < start + length;) {
                stop.throwIfCancelled();
                auto piece = source->read(size_t(std::min<int64_t>(int64_t(ReadPiece), start + length - at)));
                if (!piece || piece->empty())
                    throw RemoteFileError("'" + remotePath + "' became shorter while it was copied.");
                writeAt(local.fd, *piece, at, localPath);
                at += int64_t(piece->size());
                run.done += int64_t(piece->size());
            }
        } catch (...) {
            source->close();
            throw;
        }
        source->close();
    };
    runRanges(run, progress, cancel);
    if (::close(std::exchange(local.fd, -1)) != 0)
        throwSystem(localPath);
}

void ParallelCopy::upload(const std::string& localPath, const std::string& remotePath, int64_t size,
                          const ProgressCallback& progress, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    Descriptor local{::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (local.fd < 0)
        throw RemoteFileError("Cannot open '" + localPath + "' for reading.");
    // Made, or emptied, once; every range then writes into it in place.
    m_clients.front()->openWrite(remotePath, 0)->close();
    Run run;
    run.size = size;
    run.moveRange = [&](SftpClient& client, int64_t start, int64_t length, const CancelToken& stop) {
        auto sink = client.openWriteAt(remotePath, start);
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
            try {
                sink->close();
            } catch (const std::exception&) {
            }
            throw;
        }
        sink->close();
    };
    runRanges(run, progress, cancel);
}

} // namespace ostrel::sessions
