#pragma once
// RSA sign-in with SHA-2 signatures ("rsa-sha2-512" and "rsa-sha2-256", RFC 8332). libssh2
// 1.10 signs RSA only with SHA-1 ("ssh-rsa"), which current OpenSSH servers refuse, so the
// connection signs these itself (from a key text, or by asking the SSH agent for a SHA-2
// signature) and hands the signature to libssh2's public-key call with a sign callback.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions::RsaSha2 {

enum class Hash : uint8_t { Sha512, Sha256 };

// The order to offer them in, as OpenSSH's client does: SHA-512 first.
constexpr Hash Preference[] = {Hash::Sha512, Hash::Sha256};

std::string_view algorithm(Hash hash);

// libssh2 1.10 names the sign-in's algorithm after the key blob's first string; OpenSSH reads
// a blob named "rsa-sha2-512" or "rsa-sha2-256" as the same RSA key. Nothing when `blob` is not
// an "ssh-rsa" blob.
std::optional<Bytes> renamedBlob(ByteView blob, Hash hash);

// RSASSA-PKCS1-v1_5 with that hash over `data` with an RSA key text (OpenSSH, PEM or PKCS#8).
// Throws PrivateKeyReadError when the text holds no readable RSA key.
Bytes signWithKey(std::string_view keyText, const std::optional<std::string>& passphrase, ByteView data, Hash hash);

// The agent's signature of `data` with the identity `blob` and that hash, through
// SSH_AUTH_SOCK; nothing when there is no agent or it refuses.
std::optional<Bytes> signWithAgent(ByteView blob, ByteView data, platform::Deadline until, Hash hash);

} // namespace ostrel::sessions::RsaSha2
