#pragma once
// Turns a configured private key into what the SSH library signs in with: the key text as
// bytes (PEM, PKCS#8 and OpenSSH keys normalised and handed on; PuTTY keys converted to an
// unencrypted OpenSSH key), an optional certificate, and the passphrase to hand on. Every
// failure is an SshConnectError of kind KeyFile whose text is a sentence for the person.
// Stateless; any thread.

#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions {

namespace SshKeyLoader {

// Holds key material, so it wipes itself when it goes. libssh2 1.10 reads the private key
// given to libssh2_userauth_publickey_frommemory with strlen: hand it keyData with a zero
// byte appended (in a buffer wiped afterwards), never the bare bytes.
struct Loaded {
    Bytes keyData;
    std::optional<Bytes> certificateData;
    std::optional<std::string> passphrase;

    Loaded() = default;
    Loaded(const Loaded&) = default;
    Loaded(Loaded&&) = default;
    Loaded& operator=(const Loaded&) = default;
    Loaded& operator=(Loaded&&) = default;
    ~Loaded();
};

// Cancelling `cancel` ends a PuTTY key's Argon2 at once (CancelledError).
Loaded load(const SshPrivateKey& key, const platform::CancelToken& cancel = {});
// load(), then the key read whole, as a connection does once before it opens its socket: an
// encrypted key comes back decrypted (its passphrase no longer needed), so the derivation its
// passphrase asks for runs once per connect; a wrong passphrase or a damaged key fails with
// the passphrase sentence before anything is sent, a derivation past the caps with its own
// sentence. Cancelling `cancel` ends the derivation between its steps, or kills the process a
// PuTTY key's Argon2 runs in, so the call returns within a moment and nothing goes on.
Loaded unlock(const SshPrivateKey& key, const platform::CancelToken& cancel = {});
PublicKeyBlob publicKeyBlob(const SshPrivateKey& key);
void validate(const SshPrivateKey& key);
bool isPuttyKey(std::string_view text);
// For PEM text: traditional "Proc-Type: 4,ENCRYPTED", encrypted PKCS#8, or an OpenSSH key
// whose cipher is not "none".
bool isEncrypted(std::string_view text);

} // namespace SshKeyLoader

} // namespace ostrel::sessions
