#pragma once
// Joins one local stream socket to one SSH channel and copies bytes both ways until both
// directions have ended or either side fails. Every forwarded connection and every jump-host
// tunnel runs through one. At most one buffer waits in each direction (two towards the socket
// once the sender writes it): the socket is read only while the channel has taken everything
// read before, and the channel only while the socket has, so a slow side pauses the other
// instead of filling memory. Each buffer starts
// small and doubles, up to MaxBufferSize, while reads fill it, so a busy stream moves large
// pieces and an idle one costs little. Both ways are driven by events: the socket's own
// readiness to read and to write, and the connection's pump for the channel.
//
// A channel consumer of its connection: everything runs on the connection's queue, so the
// bridge needs no lock. The connection's consumer list keeps it alive from start() until it
// closes. Failures are never reported: they close the bridge, which closes the socket and
// frees the channel.

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/Bytes.h"

#include <functional>
#include <memory>

namespace ostrel::platform {
class FdWatcher;
}

namespace ostrel::sessions {

class SshChannelBridge : public SshChannelConsumer, public std::enable_shared_from_this<SshChannelBridge> {
    struct Private {};

public:
    static constexpr size_t FirstBufferSize = 32 * 1024;
    static constexpr size_t MaxBufferSize = 512 * 1024;

    // Takes ownership of both: the channel (adopted by the connection) and the socket
    // (non-blocking). On queue.
    static std::shared_ptr<SshChannelBridge> create(const std::shared_ptr<SshConnection>& connection,
                                                    Ssh2Channel* channel, int fd);
    SshChannelBridge(Private, const std::shared_ptr<SshConnection>& connection, Ssh2Channel* channel, int fd);
    ~SshChannelBridge() override;
    SshChannelBridge(const SshChannelBridge&) = delete;
    SshChannelBridge& operator=(const SshChannelBridge&) = delete;

    // Registers with the connection and starts watching the socket; nothing when the connection
    // is gone. On queue.
    void start();
    // Ends the bridge; safe to call more than once. `reset`: the socket's peer gets a reset, not
    // an end of stream, so a stream cut short never looks whole. On queue.
    void close(bool reset = false);

    void drain() override;
    bool wantsRetry() const override;
    void connectionEnded(const std::optional<std::string>& error) override;

    // Called once, on the queue, when the bridge closes.
    std::function<void()> onClose;

private:
    // One direction's waiting bytes: [begin, end) of its own buffer.
    struct Pending {
        Bytes bytes = Bytes(FirstBufferSize);
        size_t begin = 0;
        size_t end = 0;
        bool empty() const { return begin == end; }
        size_t size() const { return end - begin; }
        const uint8_t* data() const { return bytes.data() + begin; }
        void consumed(size_t count)
        {
            begin += count;
            if (begin == end)
                begin = end = 0;
        }
        // After a read of `count` into the empty buffer.
        void filled(size_t count)
        {
            begin = 0;
            end = count;
            if (count == bytes.size() && bytes.size() < MaxBufferSize)
                bytes.resize(bytes.size() * 2);
        }
    };

    class Sender;
    void startSender();
    // Channel to socket, the connection's queue doing the sends itself (a quiet stream) or
    // handing them to the sender; false when the bridge closed.
    bool drainToSocket();
    void socketReadable();
    void socketWritable();
    void suspendSource();
    void resumeSource();
    void watchWritable(bool on);
    void halfClose();

    std::weak_ptr<SshConnection> m_connection;
    Ssh2Channel* m_channel;
    int m_fd;
    std::unique_ptr<platform::FdWatcher> m_source;
    bool m_sourceSuspended = false;
    std::unique_ptr<platform::FdWatcher> m_writable;   // while the socket is full
    bool m_watchingWritable = false;
    Pending m_toSocket;
    Pending m_toChannel;
    // Once the stream is busy, the socket is written on a thread of its own, with a buffer of
    // its own, while the queue reads the channel into m_toSocket.
    std::unique_ptr<Sender> m_sender;
    std::unique_ptr<platform::FdWatcher> m_senderDone;     // the sender's end of each buffer
    bool m_socketEnded = false;
    bool m_channelEnded = false;
    bool m_sentEof = false;
    bool m_shutSocket = false;
    bool m_closed = false;
};

} // namespace ostrel::sessions
