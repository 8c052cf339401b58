#pragma once
// The key service: account keys from e-mail and password, sealing under a 32-byte key, the
// person's X25519 key pair, sealed boxes for other people and recovery keys. Stateless.
//
// Sealed text: standard base64 of a fresh 24-byte nonce followed by crypto_secretbox_easy's
// output (16-byte tag, then the ciphertext). Opening anything with a key that does not fit
// gives nothing, never an error.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::security {

// Argon2id parameters; `v` is written into the salt text.
struct KdfParams {
    int64_t v = 1;
    std::string alg = "argon2id";
    int64_t ops = 3;
    int64_t memKib = 65536;

    static const KdfParams current;
    bool operator==(const KdfParams&) const = default;
};

// What derive gives: the password the hosted backend sees and the key of the vault.
// Both are wiped when the value goes.
struct DerivedKeys {
    std::string authPassword;   // 43 URL-safe base64 characters
    Bytes vaultKey;             // 32 bytes

    DerivedKeys(std::string auth, Bytes vault) : authPassword(std::move(auth)), vaultKey(std::move(vault)) {}
    DerivedKeys(const DerivedKeys&) = default;
    DerivedKeys(DerivedKeys&&) = default;
    DerivedKeys& operator=(const DerivedKeys&) = default;
    DerivedKeys& operator=(DerivedKeys&&) = default;
    ~DerivedKeys();
    bool operator==(const DerivedKeys&) const = default;
};

// A crypto_box key pair, 32 bytes each; the private key is wiped when the value goes.
struct UserKeys {
    Bytes publicKey;
    Bytes privateKey;

    UserKeys(Bytes pub, Bytes priv) : publicKey(std::move(pub)), privateKey(std::move(priv)) {}
    UserKeys(const UserKeys&) = default;
    UserKeys(UserKeys&&) = default;
    UserKeys& operator=(const UserKeys&) = default;
    UserKeys& operator=(UserKeys&&) = default;
    ~UserKeys();
    bool operator==(const UserKeys&) const = default;

    // The first 16 upper-case hex digits of SHA-256(publicKey) in four groups: "1A2B 3C4D ...".
    std::string fingerprint() const;
};

struct EncryptedSecret {
    std::string ciphertext;   // sealed text
    Bytes contentKey;         // the fresh 32-byte key it was sealed under
};

// A text that is not a recovery key where one is required.
class NotARecoveryKey : public ostrel::Error {
public:
    NotARecoveryKey() : Error("Not a recovery key.") {}
};

// The crypto library could not start, or Argon2id could not get its memory. The making and
// sealing operations have no other failure; a broken precondition (a key of the wrong length,
// a salt that is not 16 bytes) is a fault of the caller and throws std::invalid_argument.
class KeyVaultError : public ostrel::Error {
public:
    using Error::Error;
};

class KeyVault {
public:
    KeyVault() = delete;

    static constexpr size_t keyLength = 32;
    static constexpr size_t nonceLength = 24;
    static constexpr size_t saltLength = 16;
    static constexpr size_t recoveryKeyBytes = 20;

    // libsodium started (sodium_init gave 0 or 1); computed once per process.
    static bool ready();

    // Blocks for the whole Argon2id run (64 MiB, three passes with the current parameters):
    // never call it on the user-interface thread.
    static DerivedKeys derive(std::string_view email, std::string_view masterPassword,
                              const KdfParams& params);
    static Bytes argon2id(ByteView password, ByteView salt, int64_t ops, int64_t memKib);
    static Bytes randomBytes(size_t count);

    static std::string sealWith(ByteView plaintext, ByteView key);
    static std::optional<Bytes> openWith(std::string_view sealed, ByteView key);

    static UserKeys newUserKeys();
    static std::string lockPrivateKey(const UserKeys& keys, ByteView vaultKey);
    // Nothing unless the private key opens, the public key text is strict base64, both are 32
    // bytes and the public key is the one the private key gives.
    static std::optional<UserKeys> unlockPrivateKey(std::string_view publicKeyB64,
                                                    std::string_view lockedPrivateKey,
                                                    ByteView vaultKey);

    static EncryptedSecret encryptSecret(ByteView plaintext);
    static std::optional<Bytes> decryptSecret(std::string_view ciphertext, ByteView contentKey);
    // Standard base64 of crypto_box_seal for a 32-byte public key.
    static std::string wrapFor(ByteView plaintext, ByteView recipientPublicKey);
    static std::optional<Bytes> unwrap(std::string_view wrapped, const UserKeys& mine);

    // Recovery keys: 32 base32 letters in 8 groups of 4 joined by "-".
    static std::string newRecoveryKey();
    static std::optional<std::string> normalizeRecoveryKey(std::string_view typed);
    static std::string lockPrivateKeyForRecovery(const UserKeys& keys, std::string_view recoveryKey);
    static std::string sealWithRecovery(ByteView plaintext, std::string_view recoveryKey);
    static std::optional<UserKeys> unlockPrivateKeyWithRecovery(std::string_view publicKeyB64,
                                                                std::string_view lockedForRecovery,
                                                                std::string_view recoveryKey);
    static std::optional<Bytes> openWithRecovery(std::string_view sealed, std::string_view recoveryKey);

    // The building blocks above are made of. `nonce`, when given, must be 24 bytes; only
    // known-answer tests pass one.
    static Bytes hkdf(ByteView inputKey, std::string_view info);
    static std::string seal(ByteView plaintext, ByteView key, std::optional<ByteView> nonce = std::nullopt);
    static std::optional<Bytes> open(std::string_view sealed, ByteView key);
    static std::string recoveryKey(ByteView twentyBytes);
    static std::optional<Bytes> recoveryEncryptionKey(std::string_view recoveryKey);

    // Standard base64 (RFC 4648, padded); decoding refuses white space, missing padding and
    // stray bits.
    static std::string base64(ByteView bytes);
    static std::optional<Bytes> fromBase64(std::string_view text);

private:
    static std::optional<UserKeys> matchingPair(std::string_view publicKeyB64,
                                                std::optional<Bytes> privateKey);
};

} // namespace ostrel::security
