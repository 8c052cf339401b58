#pragma once
// AES-CTR for the SSH library in large steps. libssh2 decrypts one 16-byte block per cipher
// call, and each call through OpenSSL's default AES-CTR costs far more than the block itself.
// An in-process OpenSSL provider serves AES-128/192/256-CTR instead: it asks the default
// provider's own AES-CTR for keystream several KiB at a time and XORs it into each call's
// data, so the output is that of the default provider, byte for byte, however it is sliced.

namespace ostrel::sessions {

// The name the provider is registered under in the process's default library context.
inline constexpr const char* AesCtrProviderName = "ostrel-aes-ctr";

// Registers and loads the provider and makes it the preferred AES-CTR of the default library
// context (a default property preference); true when a context made from EVP_aes_*_ctr() now
// lands on it. libssh2Ready() calls it; the first call decides for the process. It steps aside, leaving the stock AES-CTR and
// logging one line, in FIPS mode, when OpenSSL's configuration sets default properties of its
// own (replacing them would change every other fetch), or when any step fails.
bool installAesCtrProvider();

} // namespace ostrel::sessions
