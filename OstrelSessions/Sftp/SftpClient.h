#pragma once
// Sftp over libssh2's SFTP subsystem on one SshConnection. Every library call is made inside
// the connection's perform(), so file work never overlaps the connection's other channels;
// a call that would block waits on the socket until the operation's deadline.

#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpWriteStream.h"

#include <algorithm>
#include <memory>
#include <mutex>

struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;

namespace ostrel::sessions {

class SshConnection;
class SftpPipeline;
class ParallelCopy;

// The SFTP subsystem a client works on. The files opened on it hold it too: a channel given up
// (a cancel left requests in flight that a silent server never answered) has `sftp` cleared,
// and nothing touches its handles again. Queue only.
struct SftpChannel {
    _LIBSSH2_SFTP* sftp = nullptr;
    bool stuck = false;     // set by a file that could not finish; the client replaces it
    bool silent = false;    // and the reason was that the server stopped answering
};

class SftpClient final : public Sftp, public std::enable_shared_from_this<SftpClient> {
    struct Private {};

public:
    // Starts the subsystem and resolves the home folder (the real path of ".", else "/").
    static std::shared_ptr<SftpClient> open(const std::shared_ptr<SshConnection>& connection);
    SftpClient(Private, std::shared_ptr<SshConnection> connection, _LIBSSH2_SFTP* sftp, std::string home);

    const std::string& homeDirectory() const override { return m_home; }
    std::vector<RemoteFileEntry> list(const std::string& path) override;
    // `cancel` gives an unanswered open or read of the folder the cleanup grace.
    std::vector<RemoteFileEntry> list(const std::string& path, const CancelToken& cancel);
    RemoteFileEntry stat(const std::string& path, bool followLinks = false) override;
    std::optional<std::string> realPath(const std::string& path) override;
    std::optional<std::string> realPath(const std::string& path, const CancelToken& cancel);
    bool exists(const std::string& path) override;
    bool exists(const std::string& path, const CancelToken& cancel);
    void createDirectory(const std::string& path) override;
    // `mode` before the server's umask; `cancel` gives an unanswered look or folder the cleanup
    // grace, as a copy's opening steps do.
    void createDirectory(const std::string& path, uint32_t mode, const CancelToken& cancel);
    RemoteFileEntry stat(const std::string& path, bool followLinks, const CancelToken& cancel);
    // Throws RemoteFileError when `link` (lstat of `path`) is a link in a shared folder that the
    // folder's owner did not make: such a link is not followed.
    void refusePlantedLink(const std::string& path, const RemoteFileEntry& link, const CancelToken& cancel = {});
    void rename(const std::string& oldPath, const std::string& newPath) override;
    void rename(const std::string& oldPath, const std::string& newPath, const CancelToken& cancel);
    void deleteFile(const std::string& path) override;
    void deleteDirectory(const std::string& path, bool recursive, const CancelToken& cancel = {}) override;
    void chmod(const std::string& path, int64_t mode) override;
    std::string readAllText(const std::string& path, int64_t maxBytes = defaultTextLimit) override;
    void writeAllText(const std::string& path, const std::string& text) override;
    void download(const std::string& remotePath, const std::string& localPath, const ProgressCallback& progress = {},
                  int64_t resumeOffset = 0, const CancelToken& cancel = {}) override;
    void upload(const std::string& localPath, const std::string& remotePath, const ProgressCallback& progress = {},
                int64_t resumeOffset = 0, const CancelToken& cancel = {}) override;
    std::shared_ptr<ByteSource> openRead(const std::string& path, int64_t offset = 0, const CancelToken& cancel = {},
                                         std::optional<int64_t> expectedSize = std::nullopt) override;
    std::shared_ptr<ByteSink> openWrite(const std::string& path, int64_t offset = 0,
                                        std::optional<int64_t> length = std::nullopt,
                                        const CancelToken& cancel = {}) override;
    void close() noexcept override;

    // For copies that move one file in ranges: `length` bytes from `offset` (the library is
    // never asked for more, so nothing is read past the range), and a write at `offset` into
    // a file that exists, which is never cut.
    std::shared_ptr<ByteSource> openRange(const std::string& path, int64_t offset, int64_t length,
                                          const CancelToken& cancel = {});
    std::shared_ptr<ByteSink> openWriteAt(const std::string& path, int64_t offset, const CancelToken& cancel = {});
    // The new version of `path`, written under a temporary name beside it (or beside the file a
    // link there points to) and renamed over it by close(). `cancel` ends its opening steps too.
    std::shared_ptr<class SftpReplacement> openReplacement(const std::string& path, std::optional<int64_t> length,
                                                           const CancelToken& cancel = {});
    const std::shared_ptr<SshConnection>& connection() const { return m_connection; }
    // `from` put in `to`'s place: in one step where the server can, else `to` removed only once
    // `from` is whole beside it. A cancel gives an unanswered step the cleanup grace; the
    // server may still make it once it answers.
    void replace(const std::string& from, const std::string& to, const CancelToken& cancel = {});

    // Whether many files at once (SftpBatch) can go over this client: its own SFTP channel
    // opens and, for uploads, the server renames over a file in one step.
    bool batches(SftpBatch::Way way, const CancelToken& cancel = {});
    // The entries themselves (links not followed) of many paths, asked all at once; none for
    // a path where nothing is.
    std::vector<std::optional<RemoteFileEntry>> lstatAll(const std::vector<std::string>& paths,
                                                         const CancelToken& cancel = {});
    // On queue: that channel, opened on first use and again after one failed; none when the
    // server refuses it. Whoever holds it lets it go on the queue. `cancel` ends the opening's
    // waits (SftpPipeline::start), which the next call takes up again.
    std::shared_ptr<SftpPipeline> pipeline(const CancelToken& cancel = {});
    // On queue: a temporary file a cancel or failure could not remove from a silent server; it is
    // removed at this client's next step once the server answers, or at its close.
    void removeLater(const std::string& path)
    {
        if (std::find(m_strays.begin(), m_strays.end(), path) == m_strays.end())
            m_strays.push_back(path);
    }
    // On queue: whether `path`, given to removeLater(), is gone once what was given is removed now
    // through the client's own channel, for at most `grace`.
    bool removedNow(const std::string& path, platform::Clock::duration grace);

    // Any thread. The extra connections a parallel copy opened, kept for this client's later
    // copies and closed with it.
    std::shared_ptr<ParallelCopy> keptParallel() const;
    void keepParallel(std::shared_ptr<ParallelCopy> copy);

    // The last component of a path; "/" names itself.
    static std::string fileName(const std::string& path);
    // The most entries one listing may have (MaxListEntries; tests lower it).
    void limitListings(size_t entries, size_t bytes = MaxListBytes)
    {
        m_listLimit = entries;
        m_listByteLimit = bytes;
    }

private:
    friend class SftpReplacement;
    template <class Call> void simple(const char* action, const std::string& path, Call call);
    RemoteFileEntry statSync(const std::string& path, bool followLinks, const CancelToken& cancel = {});
    // Whether `link` (lstat of `path`) is in a shared folder and not its owner's (on the queue).
    bool plantedInSharedFolder(const std::string& path, const RemoteFileEntry& link, const CancelToken& cancel);
    static RemoteFileError plantedLinkRefusal(const std::string& path);
    _LIBSSH2_SFTP_HANDLE* openHandle(const std::string& path, unsigned long flags, int64_t offset, const char* what,
                                     const CancelToken& cancel = {}, int openType = 0 /* a file */);
    RemoteFileError failure(const std::string& action, const std::string& path) const;
    // On queue: the working channel, opening a fresh one in place of one given up; throws
    // once the client is closed.
    _LIBSSH2_SFTP* channel(std::optional<platform::Deadline> deadline = std::nullopt, const CancelToken& cancel = {});
    // On queue: `from` renamed over `to`, atomically where the server offers it.
    // What a replacement asked the server for, so a cancel can say what may still happen.
    struct Placing {
        bool renameAsked = false;
        bool oldRemoved = false;   // a server without an atomic rename was asked to remove `to`
    };
    void replaceOnQueue(const std::string& from, const std::string& to, const CancelToken& cancel = {},
                        Placing* placing = nullptr);
    // On queue: the temporary files left behind earlier removed, as far as the server answers
    // by `limit`; true when none is left.
    bool removeStrays(platform::Deadline limit);
    // On queue: removeStrays for a moment, from channel(), unless removing already.
    void sweepStrays();

    std::shared_ptr<SshConnection> m_connection;
    std::shared_ptr<SftpChannel> m_channel;          // queue only
    std::vector<_LIBSSH2_SFTP*> m_retired;           // given up, shut down once the server lets them
    std::vector<std::string> m_strays;               // queue only; temporary files a cancel or failure
                                                     // could not remove, removed once the server answers
    std::vector<std::string> m_refusedStrays;        // queue only; those whose removal the server refused
    std::shared_ptr<SftpPipeline> m_pipeline;        // queue only; opened when first needed, and
                                                     // handed out once started
    bool m_pipelineRefused = false;
    mutable std::mutex m_sessionLock;                // guards m_parallel
    std::shared_ptr<ParallelCopy> m_parallel;
    bool m_closed = false;
    bool m_sweeping = false;                         // queue only; removeStrays runs
    std::string m_home;
    size_t m_listLimit = MaxListEntries;
    size_t m_listByteLimit = MaxListBytes;

public:
    ~SftpClient() override;
};

// One open remote file; its handle is read and changed only on the connection's queue.
// Requests stay in flight between calls: a write returns once at least half of what waits is
// acknowledged, leaving the rest (at most WriteWindow) in the library's pipeline. A read
// always offers the library ReadAhead bytes of room, which it keeps four times as many
// requests out for (up to 8 MiB), so the server keeps sending while the caller works.
class SftpFile {
public:
    static constexpr size_t WriteWindow = size_t{4} << 20;
    static constexpr size_t ReadAhead = size_t{2} << 20;

    SftpFile(std::shared_ptr<SshConnection> connection, std::shared_ptr<SftpChannel> channel,
             _LIBSSH2_SFTP_HANDLE* file, std::string path, int64_t limit = -1, CancelToken cancel = {},
             int64_t expected = -1);
    virtual ~SftpFile() = default;

protected:
    std::optional<Bytes> readChunk(size_t upTo);
    void writeAll(ByteView bytes, const CancelToken& cancel);
    // True unless the server reported an error when the file was closed. Everything written
    // is sent first; after a failed write only what the library had already made into
    // requests, which must reach the server whole before any other request may follow.
    bool closeHandle() noexcept;
    // The copy is being given up: the end of the file waits for the server only a moment.
    void hurry() { m_cancelled = true; }
    bool cancelled() const { return m_cancel.isCancelled(); }
    // The bytes the server has acknowledged as written.
    int64_t acknowledged() const { return m_acknowledged; }
    // Why the last closeHandle() did not finish, when it was not the server's own answer.
    const std::optional<std::string>& closeFailure() const { return m_closeFailure; }
    // On queue: the server stopped answering while the file's end waited for it.
    bool leftUnfinished() const { return m_channel->silent || !m_channel->sftp; }
    const std::shared_ptr<SshConnection>& connection() const { return m_connection; }
    const std::string& path() const { return m_path; }

private:
    // On queue: at a whole file's end, throws when the file is now shorter than what was read.
    void requireEndHolds();
    void fill(size_t upTo);
    // On queue: the sentence for a failed read or write, in the person's words.
    // What the library's last failure means, for a read of this file or for a write to it.
    std::string failureText(bool reading = false) const;
    bool usable() const;
    // On queue: sends and collects acknowledgements until at most `keep` bytes wait, or, with
    // `queuedOnly`, until the library holds no request of ours.
    void sendPending(size_t keep, bool queuedOnly, const CancelToken& cancel,
                     std::optional<platform::Clock::duration> grace = std::nullopt);
    size_t pendingSize() const { return m_pending.size() - m_pendingStart; }

    std::shared_ptr<SshConnection> m_connection;
    std::shared_ptr<SftpChannel> m_channel;
    _LIBSSH2_SFTP_HANDLE* m_file;
    std::string m_path;
    CancelToken m_cancel;   // ends the waits of reads
    bool m_cancelled = false;   // cancelled or failed: the close waits only a moment
    std::optional<std::string> m_closeFailure;
    // Written bytes the server has not acknowledged, from m_pendingStart on; the library has
    // made the first m_queued of them into requests. Changed by the caller only between
    // calls on the queue, which it waits for.
    Bytes m_pending;
    Bytes m_spare;
    size_t m_pendingStart = 0;
    size_t m_queued = 0;
    bool m_writeFailed = false;
    bool m_refused = false;     // the server answered a write with a refusal
    int64_t m_acknowledged = 0;
    // What the library gave past what the caller asked for: m_read[m_readStart, m_readEnd).
    Bytes m_read;
    size_t m_readStart = 0;
    size_t m_readEnd = 0;
    bool m_atEnd = false;
    const bool m_range; // a part of a file a copy moves, not a whole file read
    int64_t m_unread;   // what may still be asked of the library; -1 for no limit
    int64_t m_expected; // what a listing said is left to read, a bound for the read-ahead only; -1: unknown
    const bool m_listedSome;    // a listing said something was there to read
};

class SftpReadFile final : public SftpFile, public ByteSource {
public:
    using SftpFile::SftpFile;
    std::optional<Bytes> read(size_t upTo) override { return readChunk(upTo); }
    void close() noexcept override { closeHandle(); }
};

class SftpWriteFile final : public SftpFile, public SftpWriteTarget {
public:
    using SftpFile::SftpFile;
    int64_t acknowledged() const override { return SftpFile::acknowledged(); }
    bool leftUnfinished() const override { return SftpFile::leftUnfinished(); }
    void write(ByteView bytes, const CancelToken& cancel = {}) override { writeAll(bytes, cancel); }
    void close() override;
    void abandon() noexcept override
    {
        hurry();
        closeHandle();
    }
};

// A new version of a remote file: written under a temporary name beside it, checked, given the
// old file's mode and renamed over it by close(). abandon() removes the temporary file, or,
// when the server is gone and it cannot, says where it is. The file is written on the client's
// own channel where it has one (SftpWriteStream), else through the library.
class SftpReplacement final : public ByteSink {
public:
    SftpReplacement(std::shared_ptr<SftpClient> client, std::string target, std::string temporary,
                    std::optional<int64_t> length, std::optional<RemoteFileEntry> old,
                    std::shared_ptr<SftpWriteTarget> file, CancelToken cancel = {});
    ~SftpReplacement() override;
    void write(ByteView bytes, const CancelToken& cancel = {}) override;
    void close() override;
    void abandon() noexcept override;
    std::optional<std::string> outcome() const override;
    const std::string& target() const { return m_target; }
    const std::string& temporaryPath() const { return m_temporary; }

private:
    std::shared_ptr<SftpClient> m_client;
    std::string m_target;
    std::string m_temporary;
    std::optional<int64_t> m_length;
    std::optional<RemoteFileEntry> m_old;
    std::shared_ptr<SftpWriteTarget> m_file;
    CancelToken m_cancel;   // the copy's, which ends putting the file in place too
    std::optional<std::string> m_writeFailure;
    bool m_finished = false;
    bool m_leftBehind = false;
    SftpClient::Placing m_placing;   // once the old file was asked to go, the temporary is the only copy
    bool m_placingCancelled = false;

    // On queue: the written file checked, given the old one's mode and renamed over it.
    void placeOnQueue(SshConnection& connection);
};

} // namespace ostrel::sessions
