#pragma once
// A remote file read from an offset to its end on a client's own SFTP channel (SftpPipeline):
// reads of the largest size the server takes stay in flight ahead of the caller, so the
// server keeps sending while the caller writes what came, and each read's data goes from the
// channel's buffer into its own piece, handed on in order. The library's own reads ask 30,000
// bytes at a time and copy every answer twice more; this is what a whole-file read of a
// server that offers the channel goes through.
//
// read() runs on the caller's thread; the channel's work, and every look at what arrived, is
// done on the connection's queue in short slices, so the connection's other channels keep going
// meanwhile.

#include "OstrelSessions/Sftp/ByteStreams.h"

#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::sessions {

class SftpClient;
class SftpPipeline;
class SshConnection;

class SftpReadStream final : public ByteSource {
public:
    // Opens `path` on the client's channel; none when the client has no channel of its own (the
    // caller reads the plain way). `expected` (-1: unknown) is what a listing said is left from
    // `offset`: it bounds only how far ahead the reads go. Throws RemoteFileError when the
    // server refuses the file and CancelledError on a cancel.
    static std::shared_ptr<SftpReadStream> open(SftpClient& client, const std::string& path, int64_t offset,
                                                const CancelToken& cancel, int64_t expected);
    ~SftpReadStream() override;
    SftpReadStream(const SftpReadStream&) = delete;
    SftpReadStream& operator=(const SftpReadStream&) = delete;

    std::optional<Bytes> read(size_t upTo) override;
    void close() noexcept override;

    // Bytes asked for and not yet handed on, at most: what may be in flight.
    static constexpr int64_t ReadWindow = int64_t{16} << 20;

    struct Piece;
    struct Private {};
    SftpReadStream(Private, SftpClient& client, std::string path, int64_t offset, const CancelToken& cancel,
                   int64_t expected);

private:
    // On queue: up to one slice of the channel's work; true once the caller has something to
    // take (data, the end or a failure).
    bool slice(bool opening);
    // On queue: the answered pieces at the front, up to `upTo` bytes in all.
    void take(Bytes& out, size_t upTo);
    void sendOpen();
    // On queue: the end a read found at `offset`, once the file's size then says it holds.
    void endAt(int64_t offset);
    void askSize();
    void feed();
    void sendRead(std::deque<std::unique_ptr<Piece>>::iterator before, int64_t offset, int64_t length);
    void fail(std::string sentence);
    void release() noexcept;
    bool ready() const;

    std::shared_ptr<SshConnection> m_connection;
    SftpClient& m_client;
    std::string m_path;
    CancelToken m_cancel;
    std::shared_ptr<SftpPipeline> m_pipe;
    std::string m_handle;
    bool m_openSent = false;
    uint32_t m_openId = 0;
    bool m_open = false;
    bool m_notFound = false;
    bool m_closed = false;
    bool m_noChannel = false;
    int64_t m_next;             // where the next read starts
    int64_t m_expectedEnd;      // where a listing said the file ends; -1: unknown
    bool m_listedSome;          // a listing said something was there to read
    int64_t m_arrived = 0;      // bytes the server sent
    bool m_endSeen = false;     // a read found the file's end: none is asked past it
    bool m_atEnd = false;       // and the caller has everything before it
    std::optional<uint32_t> m_sizeId;       // the size asked once the end was found
    std::optional<int64_t> m_sizeAtEnd;     // its answer; -1: the server did not say
    std::deque<std::unique_ptr<Piece>> m_pieces;   // in the file's order
    int64_t m_inFlight = 0;     // bytes asked for in the pieces not yet handed on
    std::optional<std::string> m_failure;
    platform::Clock::duration m_silenceLimit;
    platform::Clock::time_point m_quietSince;
};

} // namespace ostrel::sessions
