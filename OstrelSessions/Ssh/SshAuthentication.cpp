// The host-key check and the sign-in, inside the connect work item on the connection's
// queue. The layer keeps no known hosts: the creator's verifier decides, and a connection
// without one refuses every server. Sign-in tries keys, then the agent, then a password, then
// keyboard-interactive, whatever order the options list them in, and only what the server
// still offers; when all fail, one sentence says why.

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Ssh/HostKeyInfo.h"
#include "OstrelSessions/Ssh/RsaSha2.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"
#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Keys/SshKeyLoader.h"
#include "OstrelPlatform/Text.h"

#include <libssh2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace ostrel::sessions {

namespace {

// A zero-terminated copy of a secret for the library, wiped when it goes.
class SecretCString {
public:
    explicit SecretCString(const std::string& text) : m_bytes(text.begin(), text.end()) { m_bytes.push_back('\0'); }
    ~SecretCString() { sodium_memzero(m_bytes.data(), m_bytes.size()); }
    SecretCString(const SecretCString&) = delete;
    SecretCString& operator=(const SecretCString&) = delete;
    char* data() { return m_bytes.data(); }
    unsigned size() const { return static_cast<unsigned>(m_bytes.size() - 1); }

private:
    std::vector<char> m_bytes;
};

std::string decodeField(const char* text, int length)
{
    if (!text || length <= 0)
        return {};
    return platform::Text::repairUtf8(std::string_view(text, static_cast<size_t>(length)));
}

std::string blobType(const unsigned char* blob, size_t length)
{
    if (!blob || length < 4)
        return {};
    const uint32_t n = (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
    if (n == 0 || n > length - 4)
        return {};
    return std::string(reinterpret_cast<const char*>(blob + 4), n);
}

// The "ssh-rsa" public blob of an unlocked key, or nothing for other key types.
std::optional<Bytes> rsaBlob(const SshKeyLoader::Loaded& loaded)
{
    try {
        const std::string_view text(reinterpret_cast<const char*>(loaded.keyData.data()), loaded.keyData.size());
        PublicKeyBlob blob = PrivateKeyReader::publicKey(text, loaded.passphrase);
        if (blob.type == "ssh-rsa")
            return std::move(blob.blob);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

using Signer = std::function<std::optional<Bytes>(ByteView data)>;

// The library's sign callback: the signature comes from the Signer behind `abstract`.
extern "C" int signWithSigner(LIBSSH2_SESSION*, unsigned char** signature, size_t* length,
                              const unsigned char* data, size_t dataLength, void** abstract)
{
    const auto& signer = *static_cast<const Signer*>(*abstract);
    std::optional<Bytes> signed_;
    try {
        signed_ = signer(ByteView(data, dataLength));
    } catch (const std::exception&) {
    }
    if (!signed_)
        return -1;
    *signature = static_cast<unsigned char*>(std::malloc(signed_->size()));   // the library frees it
    if (!*signature)
        return -1;
    std::memcpy(*signature, signed_->data(), signed_->size());
    *length = signed_->size();
    return 0;
}

} // namespace

// The library calls this from inside libssh2_userauth_keyboard_interactive_ex, on the queue.
extern "C" void sshKeyboardCallback(const char* name, int nameLength, const char* instruction,
                                    int instructionLength, int promptCount,
                                    const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                    LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract)
{
    if (!abstract || !*abstract || promptCount <= 0 || !prompts || !responses)
        return;
    auto* connection = static_cast<SshConnection*>(*abstract);
    std::vector<KeyboardInteractivePrompt> asked;
    for (int i = 0; i < promptCount; ++i)
        asked.push_back({decodeField(reinterpret_cast<const char*>(prompts[i].text),
                                     static_cast<int>(prompts[i].length)),
                         prompts[i].echo != 0});
    std::vector<std::string> answers = connection->answerKeyboard(
        decodeField(name, nameLength), decodeField(instruction, instructionLength), asked);
    for (int i = 0; i < promptCount; ++i) {
        std::string& answer = answers[static_cast<size_t>(i)];
        responses[i].text = ::strdup(answer.c_str());   // the library frees it
        responses[i].length = responses[i].text ? static_cast<unsigned>(answer.size()) : 0;
        sodium_memzero(answer.data(), answer.size());
    }
}

std::vector<std::string> SshConnection::answerKeyboard(const std::string& name, const std::string& instruction,
                                                       const std::vector<KeyboardInteractivePrompt>& prompts)
{
    std::vector<std::string> answers;
    if (const auto handler = m_state->keyboardHandler) {
        const KeyboardInteractiveRequest request{m_options.host, m_options.username,
                                                 instruction.empty() ? name : instruction, prompts};
        try {
            answers = blockOn<std::vector<std::string>>(
                m_state->keyboardDeadline,
                [handler, request](std::function<void(std::vector<std::string>)> done) {
                    handler(request, std::move(done));
                });
        } catch (const std::exception&) {
            // A time-out or cancellation counts as no answers; the next wait reports it.
            answers.clear();
        }
    }
    answers.resize(prompts.size());
    return answers;
}

void SshConnection::verifyHostKey(Deadline deadline)
{
    size_t length = 0;
    int type = 0;
    const char* blob = libssh2_session_hostkey(m_session, &length, &type);
    if (!blob || length < 5)
        throw SshConnectError(SshFailureKind::Protocol,
                              "SSH connection to " + m_options.host + " failed: the server sent no host key.");
    HostKeyInfo info;
    info.host = m_options.host;
    info.port = m_options.port;
    info.keyBytes.assign(blob, blob + length);
    const uint32_t nameLength = (uint32_t(info.keyBytes[0]) << 24) | (uint32_t(info.keyBytes[1]) << 16) |
                                (uint32_t(info.keyBytes[2]) << 8) | uint32_t(info.keyBytes[3]);
    info.keyType = nameLength != 0 && nameLength <= length - 4
                       ? platform::Text::repairUtf8(asChars(ByteView(info.keyBytes).subspan(4, nameLength)))
                       : "unknown";
    info.fingerprintSha256 = HostKeyFingerprint::sha256(info.keyBytes);
    const HostKeyVerifier verifier = m_options.hostKeyVerifier;
    if (!verifier)
        throw SshConnectError(SshFailureKind::HostKeyRejected,
                              "The host key of " + m_options.host +
                                  " was rejected because no host key verifier is configured.");
    const bool accepted = blockOn<bool>(
        deadline, [verifier, info](std::function<void(bool)> done) { verifier(info, std::move(done)); });
    if (!accepted)
        throw SshConnectError(SshFailureKind::HostKeyRejected,
                              "The host key of " + m_options.host + " was not accepted.");
    std::lock_guard lock(m_state->lock);
    m_state->acceptedHostKey = std::move(info);
}

void SshConnection::authenticate(Deadline deadline)
{
    std::optional<std::string> password;
    std::vector<SshPrivateKey> keys;
    std::vector<KeyboardInteractiveAnswerer> answerers;
    bool useAgent = false;
    for (const SshAuth& auth : m_options.auth) {
        if (const auto* typed = std::get_if<PasswordAuth>(&auth))
            password = typed->password;
        else if (const auto* key = std::get_if<PrivateKeyAuth>(&auth))
            keys.push_back(key->key);
        else if (const auto* answer = std::get_if<KeyboardInteractiveAuth>(&auth))
            answerers.push_back(answer->answer);
        else
            useAgent = true;
    }
    if (password && answerers.empty()) {
        answerers.push_back([password](const KeyboardInteractiveRequest& request,
                                       std::function<void(std::vector<std::string>)> done) {
            std::vector<std::string> answers;
            for (const auto& prompt : request.prompts)
                answers.push_back(!prompt.echo && platform::Text::asciiLowercased(prompt.text).find("password") != std::string::npos
                                      ? *password
                                      : std::string());
            done(std::move(answers));
        });
    }
    const std::string& user = m_options.username;
    const auto userLength = static_cast<unsigned>(user.size());
    const auto failed = [&](const std::string& reason) {
        return SshConnectError(SshFailureKind::AuthenticationFailed,
                               "Authentication failed for " + user + "@" + m_options.host + ": " + reason);
    };
    // The methods the server still offers, or nothing once signed in. The first call is
    // itself an attempt of the "none" method.
    const auto remaining = [&]() -> std::optional<std::set<std::string>> {
        for (;;) {
            const char* list = libssh2_userauth_list(m_session, user.c_str(), userLength);
            if (list) {
                std::set<std::string> methods;
                std::string_view rest(list);
                while (!rest.empty()) {
                    const auto comma = rest.find(',');
                    const auto piece = rest.substr(0, comma);
                    if (!piece.empty())
                        methods.emplace(piece);
                    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                }
                return methods;
            }
            if (libssh2_userauth_authenticated(m_session))
                return std::nullopt;
            if (libssh2_session_last_errno(m_session) != LIBSSH2_ERROR_EAGAIN)
                throw failed(lastError());
            waitSocket(deadline);
        }
    };
    auto methods = remaining();
    if (!methods)
        return;
    std::string reason = "the server accepts only: ";
    for (auto it = methods->begin(); it != methods->end(); ++it)
        reason += (it == methods->begin() ? "" : ", ") + *it;

    for (size_t index = 0; index < keys.size(); ++index) {
        if (!methods->contains("publickey"))
            continue;
        const SshKeyLoader::Loaded& loaded = m_state->keys.at(index);
        if (const auto blob = rsaBlob(loaded)) {
            // SHA-2 first, SHA-512 before SHA-256 as OpenSSH offers them; the library's own
            // SHA-1 signature below still serves older servers.
            const std::string_view text(reinterpret_cast<const char*>(loaded.keyData.data()), loaded.keyData.size());
            for (const RsaSha2::Hash hash : RsaSha2::Preference) {
                const Signer signer = [&](ByteView data) -> std::optional<Bytes> {
                    return RsaSha2::signWithKey(text, loaded.passphrase, data, hash);
                };
                if (rsaSha2SignIn(*blob, hash, signer, deadline))
                    return;
                if (!(methods = remaining()))
                    return;
                if (!methods->contains("publickey"))
                    break;
            }
            if (!methods->contains("publickey"))
                continue;
        }
        // libssh2 1.10 runs strlen over the key text despite its length argument, so the copy
        // carries a terminating zero that the length leaves out.
        std::vector<char> secret(loaded.keyData.begin(), loaded.keyData.end());
        secret.push_back('\0');
        std::optional<SecretCString> passphrase;
        if (loaded.passphrase)
            passphrase.emplace(*loaded.passphrase);
        const char* certificate =
            loaded.certificateData ? reinterpret_cast<const char*>(loaded.certificateData->data()) : nullptr;
        const size_t certificateLength = loaded.certificateData ? loaded.certificateData->size() : 0;
        int rc;
        try {
            while ((rc = libssh2_userauth_publickey_frommemory(m_session, user.c_str(), userLength, certificate,
                                                               certificateLength, secret.data(), secret.size() - 1,
                                                               passphrase ? passphrase->data() : nullptr)) ==
                   LIBSSH2_ERROR_EAGAIN)
                waitSocket(deadline);
        } catch (...) {
            sodium_memzero(secret.data(), secret.size());
            throw;
        }
        sodium_memzero(secret.data(), secret.size());
        // -16: the library cannot read the key; -48: it cannot unpack it. unlock() has read
        // and decrypted every key already, so the passphrase is right and the key well formed.
        if (rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED)
            throw SshConnectError(SshFailureKind::KeyFile,
                                  "Cannot load the private key. It reads as a valid key, but the SSH library can't "
                                  "use it; save it again in OpenSSH's format with ssh-keygen.");
        if (rc != 0)
            reason = "the server did not accept the key";
        else if (libssh2_userauth_authenticated(m_session))
            return;
        if (!(methods = remaining()))
            return;
    }
    if (useAgent && methods->contains("publickey")) {
        if (agentSignIn(user, deadline))
            return;
        if (!(methods = remaining()))
            return;
        reason = "the server accepted none of the SSH agent's keys";
    }
    if (password && methods->contains("password")) {
        SecretCString secret(*password);
        int rc;
        while ((rc = libssh2_userauth_password_ex(m_session, user.c_str(), userLength, secret.data(), secret.size(),
                                                  nullptr)) == LIBSSH2_ERROR_EAGAIN)
            waitSocket(deadline);
        if (rc != 0)
            reason = "the password was not accepted";
        else if (libssh2_userauth_authenticated(m_session))
            return;
        if (!(methods = remaining()))
            return;
    }
    for (const auto& answerer : answerers) {
        if (!methods->contains("keyboard-interactive"))
            continue;
        m_state->keyboardHandler = answerer;
        m_state->keyboardDeadline = deadline;
        struct Clear {
            State& state;
            ~Clear() { state.keyboardHandler = nullptr; }
        } clear{*m_state};
        int rc;
        while ((rc = libssh2_userauth_keyboard_interactive_ex(m_session, user.c_str(), userLength,
                                                              &sshKeyboardCallback)) == LIBSSH2_ERROR_EAGAIN)
            waitSocket(deadline);
        if (rc == 0 && libssh2_userauth_authenticated(m_session))
            return;
        checkCancelled();
        if (rc != 0)
            reason = password ? "the password was not accepted" : "the answers were not accepted";
        if (!(methods = remaining()))
            return;
    }
    throw failed(reason + ".");
}

bool SshConnection::rsaSha2SignIn(const Bytes& blob, RsaSha2::Hash hash,
                                  const std::function<std::optional<Bytes>(ByteView)>& sign, Deadline deadline)
{
    const std::optional<Bytes> renamed = RsaSha2::renamedBlob(blob, hash);
    if (!renamed)
        return false;
    const Signer signer = sign;
    void* abstract = const_cast<Signer*>(&signer);
    int rc;
    while ((rc = libssh2_userauth_publickey(m_session, m_options.username.c_str(), renamed->data(), renamed->size(),
                                            &signWithSigner, &abstract)) == LIBSSH2_ERROR_EAGAIN)
        waitSocket(deadline);
    return rc == 0 && libssh2_userauth_authenticated(m_session);
}

bool SshConnection::agentSignIn(const std::string& user, Deadline deadline)
{
    LIBSSH2_AGENT* agent = libssh2_agent_init(m_session);
    if (!agent)
        return false;
    struct Release {
        LIBSSH2_AGENT* agent;
        bool connected = false;
        ~Release()
        {
            if (connected)
                libssh2_agent_disconnect(agent);
            libssh2_agent_free(agent);
        }
    } release{agent};
    if (libssh2_agent_connect(agent) != 0)
        return false;
    release.connected = true;
    if (libssh2_agent_list_identities(agent) != 0)
        return false;
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* previous = nullptr;
    while (libssh2_agent_get_identity(agent, &identity, previous) == 0) {
        if (blobType(identity->blob, identity->blob_len) == "ssh-rsa") {
            const ByteView blob(identity->blob, identity->blob_len);
            for (const RsaSha2::Hash hash : RsaSha2::Preference) {
                const Signer signer = [&](ByteView data) { return RsaSha2::signWithAgent(blob, data, deadline, hash); };
                if (rsaSha2SignIn(Bytes(blob.begin(), blob.end()), hash, signer, deadline))
                    return true;
            }
        }
        int rc;
        while ((rc = libssh2_agent_userauth(agent, user.c_str(), identity)) == LIBSSH2_ERROR_EAGAIN)
            waitSocket(deadline);
        if (rc == 0 && libssh2_userauth_authenticated(m_session))
            return true;
        previous = identity;
    }
    return false;
}

} // namespace ostrel::sessions
