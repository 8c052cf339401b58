#pragma once
// The public half of a private key, read without any SSH connection: OpenSSH
// "openssh-key-v1" keys (encrypted with bcrypt_pbkdf and AES, or not) by our own reader,
// PEM keys through OpenSSL, encrypted PKCS#8 keys decrypted here after a derivation of our own
// that a cancel ends between its steps. The result is the algorithm name and the public key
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

// Why a key could not be read. The reason comes from the key itself: an OpenSSH key's two check
// words after decryption and whether its private key makes its public one, OpenSSL's verdict on
// a PEM key's decryption. what() is a sentence.
class PrivateKeyReadError : public Error {
public:
    // OpenedButDamaged: the passphrase was right (the check words agreed) but what follows them
    // does not hold together.
    enum class Reason : uint8_t { Damaged, WrongPassphrase, NeedsPassphrase, Unsupported, OpenedButDamaged };
    PrivateKeyReadError(Reason reason, const std::string& sentence) : Error(sentence), m_reason(reason) {}
    explicit PrivateKeyReadError(const std::string& sentence) : PrivateKeyReadError(Reason::Damaged, sentence) {}
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

// A key file chooses its own passphrase derivation cost, and every connect pays it, so the cost
// is capped where real key files sit: ssh-keygen writes 16 bcrypt rounds (guides suggest up to
// 100 or so), PuTTYgen 8 MiB of Argon2 memory with as many passes as take a tenth of a second
// on the machine that saved it. The caps leave room above those and keep one unlock within a
// few seconds and a known amount of memory.
constexpr uint32_t MaxBcryptRounds = 500;
constexpr int64_t MaxArgon2MemoryKib = 256 * 1024;
constexpr int64_t MaxArgon2Passes = 1000;
// Memory times passes: 400 passes at 8 MiB, or 12 at 256 MiB.
constexpr int64_t MaxArgon2WorkKib = int64_t(8192) * 400;
// PuTTYgen writes one lane; a file's lanes are filled by at most a few threads whatever it asks.
constexpr int64_t MaxArgon2Lanes = 16;
constexpr int64_t MaxArgon2Threads = 4;
// An encrypted PKCS#8 key: OpenSSL writes 2048 PBKDF2 iterations, or scrypt with N 16384, r 8
// and p 1 (16 MiB); the caps keep one unlock near a second. The iteration cap holds the older
// schemes (PKCS#5 v1.5, PKCS#12) too, and every encrypted block of a file is held to the caps.
constexpr uint64_t MaxPbkdf2Iterations = 1'000'000;
constexpr uint64_t MaxScryptBlockSize = 32;
constexpr uint64_t MaxScryptParallelism = 16;
constexpr uint64_t MaxScryptMemoryBytes = uint64_t(32) << 20;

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
    // Cancelling `cancel` ends the derivation itself (CancelledError): between its steps, or a
    // PuTTY key's Argon2 by killing the process it runs in. A cost above the caps throws
    // KeyCostError.
    std::optional<std::string> decrypted(std::string_view keyText, const std::optional<std::string>& passphrase,
                                         const platform::CancelToken& cancel = {});
    // The private section of an OpenSSH key ("openssh-key-v1"), decrypted; the caller wipes
    // it. Throws PrivateKeyReadError.
    Bytes openSshPrivateSection(std::string_view keyText, const std::optional<std::string>& passphrase);
    // Whether an OpenSSH key ("openssh-key-v1") has its private section encrypted; false for
    // any other or unreadable text. Needs no passphrase and never throws.
    bool isEncryptedOpenSsh(std::string_view keyText);

    // The bcrypt and PBKDF2 caps in force: the ones above, unless lowered for the whole process.
    // A fuzz target lowers them, so that a key just under the product's cap (seconds of work
    // under the sanitizers) does not end a long run on a time-out. A cap is only ever lowered.
    void lowerDerivationCaps(uint32_t bcryptRounds, uint64_t pbkdf2Iterations);
    uint32_t bcryptRoundsCap();
    uint64_t pbkdf2IterationsCap();
} // namespace PrivateKeyReader

} // namespace ostrel::sessions
