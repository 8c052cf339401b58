#pragma once
// bcrypt_pbkdf, the passphrase derivation of encrypted OpenSSH private keys: PBKDF2-like
// rounds of SHA-512 and the Blowfish-based bcrypt hash, with the output bytes spread across
// the blocks. OpenSSL has no such function, so it is written here.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <optional>

namespace ostrel::sessions {

// `keyLength` bytes from the passphrase and salt; nothing for zero rounds, an empty
// passphrase or salt, or a key longer than 1024 bytes.
// Cancelling `cancel` ends it between rounds with CancelledError.
std::optional<Bytes> bcryptPbkdf(ByteView passphrase, ByteView salt, uint32_t rounds,
                                 size_t keyLength, const platform::CancelToken& cancel = {});

// The first and last words of Blowfish's initial state (the fraction of pi in hexadecimal),
// so a test can check the computed table against the published one.
uint32_t blowfishInitialWord(size_t index);   // 0..1041: P[0..17], then S[0][0]..S[3][255]

} // namespace ostrel::sessions
