#pragma once
// An SFTP channel of our own beside the library's, on which many requests are in flight at once.
// The library keeps one open in progress per SFTP channel, asks at most 30,000 bytes a read and
// does not speak the server's extensions; here every request gets an id and a handler, answers
// are matched by their id in whatever order they come, and the data of a READ reaches its
// handler piece by piece straight from the buffer the channel is read into. Requests queue in
// order and go out as the channel's window allows; a request whose answer is no longer wanted
// is forgotten and its answer, when it comes, dropped, so a cancelled copy leaves nothing behind
// that a later request would have to wait for.
// Queue only: every call is made inside the connection's perform().

#include "OstrelSessions/Sftp/SftpWire.h"

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct _LIBSSH2_CHANNEL;

namespace ostrel::sessions {

class SshConnection;

class SftpPipeline {
public:
    static constexpr const char* posixRename = "posix-rename@openssh.com";
    static constexpr const char* statvfs = "statvfs@openssh.com";
    static constexpr const char* limits = "limits@openssh.com";
    static constexpr const char* fsync = "fsync@openssh.com";
    // The channel's receive window, chosen by measuring (bench/SftpBench.cpp, and the forward's
    // bench for the cliff): 2 MiB, what OpenSSH's own client opens. More reads may be in
    // flight than fit in it; the server then holds their answers until we read, which costs
    // nothing on loopback or a fast link. A window that takes them all (32 MiB) made OpenSSH's
    // sshd spend its CPU moving buffered data, and downloads ran at a fraction of the speed.
    static constexpr uint32_t ReceiveWindow = uint32_t{2} << 20;

    // One answer: its type, for a status its code and text, and its other fields. For a DATA
    // answer the data went to the request's piece handler before; `dataLength` says how much.
    struct Answer {
        uint8_t type = 0;
        uint32_t status = 0;
        std::string_view message;
        SftpWire::Reader fields{ByteView{}};
        size_t dataLength = 0;
        bool isOk() const { return type == SftpWire::Status && status == SftpWire::Ok; }
    };
    using OnAnswer = std::function<void(Answer&)>;
    // A piece of a DATA answer: `at` bytes of it came before. It must not call back into the
    // pipeline; what it decides waits for the answer's end.
    using OnData = std::function<void(size_t at, ByteView piece)>;

    // The channel, opened; start() makes it an SFTP channel.
    static std::unique_ptr<SftpPipeline> create(SshConnection& connection, const platform::CancelToken& cancel = {});
    // Starts the subsystem, reads the server's version and extensions and, where it says them,
    // its limits, until `deadline`. Throws RemoteFileError when the server refuses and SshTimeout
    // at the deadline. A cancel ends the wait at once, or once a packet half sent is out (for at
    // most the cleanup grace), and throws CancelledError; the next start() goes on from there.
    void start(platform::Deadline deadline, const platform::CancelToken& cancel = {});
    bool isStarted() const { return m_started; }
    SftpPipeline(SshConnection& connection, _LIBSSH2_CHANNEL* channel);
    // On no channel: answers come only through handleReceived(), and step() fails at once. For
    // the tests and the fuzz target of the answer handling.
    SftpPipeline();
    ~SftpPipeline();
    SftpPipeline(const SftpPipeline&) = delete;
    SftpPipeline& operator=(const SftpPipeline&) = delete;

    bool offers(const std::string& name) const { return m_offered.count(name) > 0; }
    // The largest read and write a request asks for, and how many files the server holds open
    // at once (0: it does not say).
    size_t readLength() const { return m_readLength; }
    size_t writeLength() const { return m_writeLength; }
    size_t openHandles() const { return m_openHandles; }

    // Requests are written with SftpWire::Writer at the end of outgoing(), under the id
    // nextId() gave, then handed over with expect(); a request that is not wanted after all is
    // taken back with Writer::cancel before expect(). `dataLimit` is the most a DATA answer may
    // carry (the length a READ asked for); more is taken for a broken server.
    uint32_t nextId() { return m_nextId++; }
    SftpWire::Buffer& outgoing(size_t sizeHint);
    void expect(uint32_t id, OnAnswer onAnswer, OnData onData = {}, size_t dataLimit = 0);
    void forget(uint32_t id);
    // Requests sent or queued that have no answer yet, forgotten ones included.
    size_t waiting() const { return m_pending.size(); }
    bool hasUnsent() const { return !m_out.empty(); }

    // Moves what it can without waiting: queued requests out, answers in, each handled as it
    // completes. True when anything moved. A failure is kept in failure(), not thrown.
    bool step();
    // Why the channel can no longer be used (the connection or the channel ended, the server
    // broke the protocol); then no handler runs again.
    const std::optional<std::string>& failure() const { return m_failure; }
    // Handles `bytes` as if the channel had given them, as receive() does with what it reads.
    void handleReceived(ByteView bytes);
    // When the server last sent anything.
    platform::Clock::time_point lastHeard() const { return m_lastHeard; }

    // One request whose answer is a status, waited for: its status code. Throws SshTimeout at
    // the deadline and RemoteFileError when the channel fails; a cancel gives the server the
    // cleanup grace to answer, then forgets the request and throws CancelledError.
    uint32_t call(uint8_t type, const std::function<void(SftpWire::Writer&)>& fields, platform::Deadline deadline,
                  const platform::CancelToken& cancel = {});
    uint32_t extended(const std::string& name, const std::vector<std::string>& fields, platform::Deadline deadline,
                      const platform::CancelToken& cancel = {});

private:
    struct Pending {
        OnAnswer onAnswer;
        OnData onData;
        size_t dataLimit = 0;
    };
    bool send();
    bool receive();
    // Takes `count` more bytes read into m_in at m_inEnd, and handles them.
    void received(size_t count);
    // Handles every whole answer, and every piece of data, that m_in holds.
    void parse();
    void dispatch(uint32_t id, uint8_t type, ByteView fields);
    void fail(std::string sentence);
    // Before the first id: the version answer, with the extensions the server offers.
    void readVersion(ByteView message);
    void takeLimits(Answer& answer);
    // The wait of start(): until the socket is ready, `deadline` or a cancel (see start()).
    void waitToStart(platform::Deadline deadline, const platform::CancelToken& cancel,
                     std::optional<platform::Deadline>& graceEnd);
    // Runs the channel until the answer of `id` was handled.
    void await(uint32_t id, OnAnswer onAnswer, platform::Deadline deadline, const platform::CancelToken& cancel);

    SshConnection* m_connection;     // none for a pipeline on no channel
    _LIBSSH2_CHANNEL* m_channel;
    std::set<std::string> m_offered;
    size_t m_readLength = 32768;
    size_t m_writeLength = 32768;
    size_t m_openHandles = 0;
    uint32_t m_nextId = 1;
    std::unordered_map<uint32_t, Pending> m_pending;     // a forgotten one has no handlers
    std::optional<std::string> m_failure;
    platform::Clock::time_point m_lastHeard;

    // Requests not yet taken by the channel, in order; the first is m_sentOfFirst bytes in.
    std::deque<SftpWire::Buffer> m_out;
    size_t m_sentOfFirst = 0;
    std::vector<SftpWire::Buffer> m_spare;
    // What the channel gave and parse() has not used, m_in[m_inStart, m_inEnd); and the DATA
    // answer being handed on: its id, how much of it went on and how much is still to come.
    std::unique_ptr<uint8_t[]> m_in;
    size_t m_inStart = 0;
    size_t m_inEnd = 0;
    std::optional<uint32_t> m_dataId;
    size_t m_dataDone = 0;
    size_t m_dataLeft = 0;
    bool m_versionSeen = false;
    // How far start() came: the subsystem asked for, the version asked, the limits asked and
    // answered.
    bool m_subsystemStarted = false;
    bool m_initSent = false;
    std::optional<uint32_t> m_limitsId;
    bool m_started = false;
};

} // namespace ostrel::sessions
