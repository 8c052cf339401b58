#pragma once
// The application's own SSH agent: it lists the saved accounts' Ed25519 keys and signs with
// them (requests 11 and 13 of the agent protocol), nothing else, to same-user peers only.
// One accept thread and one thread per client, a bounded number of clients, and one deadline
// for each request; the private keys never leave the process.

#include "OstrelGit/OpenSshKeys.h"
#include "OstrelGit/UnixSocket.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::git {

class SshAgentServer {
public:
    // One client, as the callbacks below see it.
    struct Connection {
        const UnixSocket::Peer& peer;
        // Cancelled when the server stops; while a signature is asked about, also when the
        // client hangs up.
        const platform::CancelToken& stopping;
    };
    using Keys = std::function<std::vector<Ed25519Key>(const Connection&)>;
    using Signed = std::function<void(const std::string& fingerprint, const Connection&)>;
    // Asked before each signature, and may ask the person; false refuses it.
    using MaySign = std::function<bool(const Ed25519Key& key, const Connection&)>;

    // Called for every request from any connection thread: it must be thread-safe.
    SshAgentServer(std::string path, Keys keys);
    ~SshAgentServer();
    SshAgentServer(const SshAgentServer&) = delete;
    SshAgentServer& operator=(const SshAgentServer&) = delete;

    static std::string defaultPath();
    static constexpr uint32_t MaxFrame = 262144;

    const std::string& path() const;
    // Set before start(); runs on the connection thread after each signature.
    void setSigned(Signed callback);
    // Set before start(); runs on the connection thread. None: every signature is made.
    void setMaySign(MaySign callback);
    // Throws UnixSocket::SocketError; does nothing while already listening.
    void start();
    // Idempotent, and returns at once: a connected client still has the request it is sending
    // (or sends within a second) answered, then its connection ends.
    void stop();

    // The reply to one request payload (without its length frame).
    static Bytes handle(ByteView payload, const std::vector<Ed25519Key>& keys, std::string* signedBy,
                        const std::function<bool(const Ed25519Key&)>& maySign = {});

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace ostrel::git
