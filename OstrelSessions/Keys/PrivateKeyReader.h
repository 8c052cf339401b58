#pragma once
// The public half of a private key, read without any SSH connection: OpenSSH
// "openssh-key-v1" keys (encrypted with bcrypt_pbkdf and AES, or not) by our own reader,
// PEM and PKCS#8 keys through OpenSSL. The result is the algorithm name and the public key
// blob in SSH wire form, as the SSH library would derive them.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions {

struct PublicKeyBlob {
    std::string type;       // such as "ssh-ed25519"
    Bytes blob;
};

// Why a key could not be read, as a short technical text for the end of a sentence.
class PrivateKeyReadError : public Error {
public:
    using Error::Error;
};

// A key file chooses its own passphrase derivation cost, so that cost is capped, far above
// what ssh-keygen (16 rounds by default) and PuTTYgen (8 MiB and about 20 passes) write.
constexpr uint32_t MaxBcryptRounds = 1000;
constexpr int64_t MaxArgon2MemoryKib = 1024 * 1024;
constexpr int64_t MaxArgon2Passes = 200;

// A key whose derivation asks for more than those; what() is the sentence for the person.
class KeyCostError : public Error {
public:
    using Error::Error;
};

namespace PrivateKeyReader {
    // Throws PrivateKeyReadError.
    PublicKeyBlob publicKey(std::string_view keyText, const std::optional<std::string>& passphrase);
    // An encrypted key (OpenSSH, traditional PEM or PKCS#8) decrypted into an unencrypted key
    // text of the same key, so the passphrase's derivation runs once; nothing when the key was
    // not encrypted. Either way the key is read whole, so a wrong passphrase or a damaged key
    // throws PrivateKeyReadError. The caller wipes the text.
    // Cancelling `cancel` ends the derivation between its rounds (CancelledError); a cost above
    // the caps throws KeyCostError.
    std::optional<std::string> decrypted(std::string_view keyText, const std::optional<std::string>& passphrase,
                                         const platform::CancelToken& cancel = {});
    // The private section of an OpenSSH key ("openssh-key-v1"), decrypted; the caller wipes
    // it. Throws PrivateKeyReadError.
    Bytes openSshPrivateSection(std::string_view keyText, const std::optional<std::string>& passphrase);
    // Whether an OpenSSH key ("openssh-key-v1") has its private section encrypted; false for
    // any other or unreadable text. Needs no passphrase and never throws.
    bool isEncryptedOpenSsh(std::string_view keyText);
} // namespace PrivateKeyReader

} // namespace ostrel::sessions
