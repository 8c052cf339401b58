#pragma once
// A new remote file written on a client's own SFTP channel (SftpPipeline): the caller's bytes
// go out as writes of the largest size the server takes, many in flight at once, and each
// answer is counted as it comes, so the server never waits for the next request. The
// library's own writes send 30,000 bytes a request and copy every byte twice more; this is
// what a replaced file (SftpReplacement) is written through on a server that offers the
// channel.
//
// write() and close() run on the caller's thread; the channel's work, and every look at what
// was answered, is done on the connection's queue in short slices, so the connection's other
// channels keep going meanwhile. Only a little is ever queued and unsent, so a cancel's close
// is not held behind megabytes still to go out.

#include "OstrelSessions/Sftp/ByteStreams.h"

#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace ostrel::sessions {

class SftpClient;
class SftpPipeline;
class SshConnection;

// What a replaced remote file is written through: the library's file or the channel's stream.
class SftpWriteTarget : public ByteSink {
public:
    // On queue: the bytes the server has acknowledged as written.
    virtual int64_t acknowledged() const = 0;
    // On queue: the server stopped answering while the file's end waited for it.
    virtual bool leftUnfinished() const = 0;
};

class SftpWriteStream final : public SftpWriteTarget {
public:
    enum class Mode : uint8_t {
        NewFile,    // made here, refused when something is there already
        Emptied,    // an existing file, cut to nothing first
    };

    // On queue: `path` opened on `pipe` for writing. When the server refuses, nothing: `refused`
    // holds its status code. Throws SshTimeout when the server does not answer in time and
    // RemoteFileError when the channel fails. A cancel gives the answer the cleanup grace, then
    // throws CancelledError; a new file the open may still make is removed once the server
    // answers (SftpClient::removeLater).
    static std::shared_ptr<SftpWriteStream> openOnQueue(SftpClient& client, std::shared_ptr<SftpPipeline> pipe,
                                                        const std::string& path, Mode mode, uint32_t& refused,
                                                        const CancelToken& cancel = {});
    ~SftpWriteStream() override;
    SftpWriteStream(const SftpWriteStream&) = delete;
    SftpWriteStream& operator=(const SftpWriteStream&) = delete;

    // Returns once every byte is handed to the channel; what the server refused is thrown by
    // this write or a later one, or by close().
    void write(ByteView bytes, const CancelToken& cancel = {}) override;
    // Waits for every write's answer, then closes the file.
    void close() override;
    // Closes the file without waiting for the writes still out, and for the close's answer only
    // a moment.
    void abandon() noexcept override;
    int64_t acknowledged() const override { return m_acknowledged; }
    bool leftUnfinished() const override { return m_silent; }

    // Bytes sent and not yet acknowledged, at most: enough that the server always has the
    // next write before it finished the last.
    static constexpr int64_t WriteWindow = int64_t{8} << 20;
    // Bytes handed to the channel and not yet sent, at most, before more are added.
    static constexpr int64_t Unsent = int64_t{1} << 20;

    struct Private {};
    SftpWriteStream(Private, SftpClient& client, std::shared_ptr<SftpPipeline> pipe, std::string path);

private:
    // On queue: up to one slice of sending `bytes` from `done` on, which it moves on; true once
    // all of them are out.
    bool sendSlice(ByteView bytes, size_t& done, const CancelToken& cancel);
    void sendWrite(ByteView piece);
    void writeRefused(uint32_t status);
    // On queue: runs the channel for up to one slice, until `until` holds; true once it does
    // or the channel failed. A server quiet for longer than `quiet` is given up on.
    template <class Until> bool runSlice(Until until, platform::Clock::duration quiet, const CancelToken& cancel);
    // Runs slices until `until` holds or the channel failed (off the queue).
    template <class Until> void runUntil(Until until, platform::Clock::duration quiet);
    // The close request; waited for only a moment after a failure or a cancel.
    void closeFile(bool hurried);
    void fail(std::string sentence);
    // Every request forgotten and the channel let go, on the queue.
    void release() noexcept;

    std::shared_ptr<SshConnection> m_connection;
    SftpClient& m_client;
    std::shared_ptr<SftpPipeline> m_pipe;     // queue only, like everything below
    std::string m_path;
    std::string m_handle;
    int64_t m_next = 0;             // where the next write starts
    int64_t m_inFlight = 0;         // bytes sent without an answer
    int64_t m_acknowledged = 0;
    std::unordered_set<uint32_t> m_waiting;     // every request without an answer
    std::optional<std::string> m_failure;
    bool m_askingRoom = false;      // a refused write's statvfs is out
    bool m_closeSent = false;
    bool m_closed = false;          // the close was answered, or given up
    bool m_silent = false;
    bool m_finished = false;        // close() or abandon() ran
    platform::Clock::duration m_silenceLimit;
    // The last write's cancel: the end of a cancelled file shares that cancel's grace.
    CancelToken m_cancel;
    platform::Clock::time_point m_quietSince;   // since when an answer is awaited
};

} // namespace ostrel::sessions
