#include "OstrelGit/SshAgentServer.h"

#include "OstrelGit/UnixSocket.h"

#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel::git {

namespace {

constexpr uint8_t Failure = 5;
constexpr uint8_t RequestIdentities = 11;
constexpr uint8_t IdentitiesAnswer = 12;
constexpr uint8_t SignRequest = 13;
constexpr uint8_t SignResponse = 14;

} // namespace

struct SshAgentServer::Core {
    std::string path;
    Keys keys;
    Signed signedCallback;
    std::mutex lock;   // guards listener, stopped and acceptThread
    int listener = -1;
    bool stopped = false;
    std::thread acceptThread;

    bool isStopped()
    {
        std::lock_guard guard(lock);
        return stopped;
    }
};

namespace {

uint32_t bigEndian(ByteView bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

void wipe(std::vector<Ed25519Key>& keys)
{
    for (auto& key : keys)
        sodium_memzero(key.secretKey.data(), key.secretKey.size());
}

void serveClient(const std::weak_ptr<SshAgentServer::Core>& weak, int connection)
{
    pthread_setname_np(pthread_self(), "ssh-agent-conn");
    // The stop is looked at only after a reply: a client connected when the agent stops has the
    // request it sends next answered, whatever moment this thread was at, and is then let go.
    for (;;) {
        if (weak.expired())
            break;
        const auto header = UnixSocket::readExactly(connection, 4);
        if (!header)
            break;
        const uint32_t length = bigEndian(*header);
        if (length == 0 || length > SshAgentServer::MaxFrame)
            break;
        const auto payload = UnixSocket::readExactly(connection, length);
        if (!payload)
            break;
        auto core = weak.lock();
        if (!core)
            break;
        std::string signedBy;
        auto keys = core->keys();
        const Bytes reply = SshAgentServer::handle(*payload, keys, &signedBy);
        wipe(keys);
        if (!signedBy.empty() && core->signedCallback)
            core->signedCallback(signedBy);
        OpenSshKeys::Writer frame;
        frame.writeBytes(reply);
        if (!UnixSocket::writeAll(connection, frame.bytes) || core->isStopped())
            break;
    }
    ::close(connection);
}

void acceptLoop(const std::shared_ptr<SshAgentServer::Core>& core, int listener)
{
    pthread_setname_np(pthread_self(), "ssh-agent");
    const std::weak_ptr<SshAgentServer::Core> weak = core;
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (core->isStopped()) {
            ::close(connection);
            return;
        }
        if (!UnixSocket::peerIsMe(connection) || !UnixSocket::noSigPipe(connection)) {
            ::close(connection);
            continue;
        }
        std::thread(serveClient, weak, connection).detach();
    }
}


} // namespace

SshAgentServer::SshAgentServer(std::string path, Keys keys) : m_core(std::make_shared<Core>())
{
    m_core->path = std::move(path);
    m_core->keys = std::move(keys);
}

SshAgentServer::~SshAgentServer()
{
    stop();
}

std::string SshAgentServer::defaultPath()
{
    return (std::filesystem::path(UnixSocket::defaultFolder()) / "ssh-agent.sock").string();
}

const std::string& SshAgentServer::path() const
{
    return m_core->path;
}

void SshAgentServer::setSigned(Signed callback)
{
    m_core->signedCallback = std::move(callback);
}

void SshAgentServer::start()
{
    std::lock_guard guard(m_core->lock);
    if (m_core->listener >= 0)
        return;
    if (m_core->acceptThread.joinable())
        m_core->acceptThread.join();   // the loop of an earlier run, already ended by stop()
    const int listener = UnixSocket::listen(m_core->path, "Another program is already using the socket "
                                                              + m_core->path
                                                              + ". Close the other SSH agent, or stop it using that path.");
    m_core->listener = listener;
    m_core->stopped = false;
    m_core->acceptThread = std::thread([weak = std::weak_ptr(m_core), listener] {
        if (auto core = weak.lock())
            acceptLoop(core, listener);
    });
}

void SshAgentServer::stop()
{
    int listener;
    std::thread loop;
    {
        std::lock_guard guard(m_core->lock);
        listener = m_core->listener;
        m_core->listener = -1;
        m_core->stopped = true;
        if (listener < 0)
            return;
        loop = std::move(m_core->acceptThread);
    }
    if (const auto wake = UnixSocket::connect(m_core->path, 1))
        ::close(*wake);
    // close alone does not wake a blocked accept on Linux; the loop ends before the
    // descriptor number is released.
    ::shutdown(listener, SHUT_RDWR);
    if (loop.joinable()) {
        if (loop.get_id() == std::this_thread::get_id())
            loop.detach();
        else
            loop.join();
    }
    ::close(listener);
    ::unlink(m_core->path.c_str());
}

Bytes SshAgentServer::handle(ByteView payload, const std::vector<Ed25519Key>& keys, std::string* signedBy)
{
    const Bytes failure{Failure};
    if (payload.empty())
        return failure;
    OpenSshKeys::Writer reply;
    if (payload[0] == RequestIdentities) {
        reply.writeByte(IdentitiesAnswer);
        reply.writeUInt32(static_cast<uint32_t>(keys.size()));
        for (const auto& key : keys) {
            reply.writeBytes(key.blob());
            reply.writeString(key.comment);
        }
        return reply.bytes;
    }
    if (payload[0] != SignRequest)
        return failure;
    Bytes blob, data;
    try {
        OpenSshKeys::Reader reader{payload, 1};
        blob = reader.readBytes();
        data = reader.readBytes();
    } catch (const OpenSshKeys::WireError&) {
        return failure;
    }
    for (const auto& key : keys) {
        if (key.secretKey.size() != crypto_sign_SECRETKEYBYTES || key.blob() != blob)
            continue;
        uint8_t signature[crypto_sign_BYTES];
        if (crypto_sign_detached(signature, nullptr, data.data(), data.size(), key.secretKey.data()) != 0)
            return failure;
        OpenSshKeys::Writer inner;
        inner.writeString("ssh-ed25519");
        inner.writeBytes(ByteView(signature, sizeof signature));
        reply.writeByte(SignResponse);
        reply.writeBytes(inner.bytes);
        if (signedBy)
            *signedBy = OpenSshKeys::fingerprint(blob);
        return reply.bytes;
    }
    return failure;
}

} // namespace ostrel::git
