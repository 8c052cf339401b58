#include "OstrelGit/SshAgentServer.h"

#include "OstrelGit/SocketServer.h"
#include "OstrelGit/UnixSocket.h"

#include <filesystem>
#include <mutex>
#include <sodium.h>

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
    MaySign maySign;
    std::mutex lock;   // guards socket
    std::unique_ptr<SocketServer> socket;
};

namespace {

// ssh keeps its agent connection open for the whole session, so the wait between requests has
// no limit; a request, once its first byte is in, must be whole within RequestLimit. After a
// stop a connection has one more request answered, one on its way or sent within StopGrace,
// then it ends: the same whether the stop came while it waited or while it was served.
constexpr auto RequestLimit = std::chrono::seconds(5);
constexpr auto StopGrace = std::chrono::seconds(1);
constexpr size_t MaxClients = 32;

uint32_t bigEndian(ByteView bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

void wipe(std::vector<Ed25519Key>& keys)
{
    for (auto& key : keys)
        sodium_memzero(key.secretKey.data(), key.secretKey.size());
}

void serveClient(const std::weak_ptr<SshAgentServer::Core>& weak, int connection, const platform::CancelToken& stopping)
{
    const UnixSocket::Peer peer(connection);
    const SshAgentServer::Connection client{peer, stopping};
    for (bool last = false; !last;) {
        std::optional<Bytes> first;
        try {
            first = UnixSocket::readExactly(connection, 1, platform::Deadline::max(), stopping);
        } catch (const CancelledError&) {
            first = UnixSocket::readExactly(connection, 1, platform::Clock::now() + StopGrace, {});
        }
        last = stopping.isCancelled();
        if (!first)
            break;
        const platform::Deadline deadline = platform::Clock::now() + RequestLimit;
        const auto rest = UnixSocket::readExactly(connection, 3, deadline, {});
        if (!rest)
            break;
        const uint32_t length = bigEndian(Bytes{(*first)[0], (*rest)[0], (*rest)[1], (*rest)[2]});
        if (length == 0 || length > SshAgentServer::MaxFrame)
            break;
        const auto payload = UnixSocket::readExactly(connection, length, deadline, {});
        if (!payload)
            break;
        auto core = weak.lock();
        if (!core)
            break;
        std::string signedBy;
        auto keys = core->keys(client);
        // A question put to the person for this signature goes the moment the client does.
        const auto maySign = [&](const Ed25519Key& key) {
            if (!core->maySign)
                return true;
            const UnixSocket::HangUpWatch watch(connection, stopping);
            const platform::CancelToken ended = watch.token();
            return core->maySign(key, SshAgentServer::Connection{peer, ended});
        };
        const Bytes reply = SshAgentServer::handle(*payload, keys, &signedBy, maySign);
        wipe(keys);
        if (!signedBy.empty() && core->signedCallback)
            core->signedCallback(signedBy, client);
        OpenSshKeys::Writer frame;
        frame.writeBytes(reply);
        if (!UnixSocket::writeAll(connection, frame.bytes, deadline))
            break;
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

void SshAgentServer::setMaySign(MaySign callback)
{
    m_core->maySign = std::move(callback);
}

void SshAgentServer::start()
{
    std::lock_guard guard(m_core->lock);
    if (m_core->socket)
        return;
    m_core->socket = std::make_unique<SocketServer>(
        SocketServer::Options{m_core->path,
                              "Another program is already using the socket " + m_core->path
                                  + ". Close the other SSH agent, or stop it using that path.",
                              MaxClients, "ssh-agent", SocketServer::OnStop::LeaveConnections},
        [weak = std::weak_ptr(m_core)](int fd, const platform::CancelToken& stopping) {
            serveClient(weak, fd, stopping);
        });
}

void SshAgentServer::stop()
{
    std::unique_ptr<SocketServer> socket;
    {
        std::lock_guard guard(m_core->lock);
        socket = std::move(m_core->socket);
    }
    if (socket)
        socket->stop();
}

Bytes SshAgentServer::handle(ByteView payload, const std::vector<Ed25519Key>& keys, std::string* signedBy,
                             const std::function<bool(const Ed25519Key&)>& maySign)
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
        if (maySign && !maySign(key))
            return failure;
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
