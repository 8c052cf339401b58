#pragma once
// PuTTY private key files (PPK versions 2 and 3): parsing, the integrity code, decryption
// with the passphrase, and conversion into an unencrypted OpenSSH "openssh-key-v1" key
// that the SSH library reads like any other. Stateless; any thread.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions {

class PuttyKeyError : public Error {
public:
    enum class Kind : uint8_t { Unsupported, Malformed, NeedsPassphrase, WrongPassphrase };

    static PuttyKeyError unsupported(std::string sentence);
    static PuttyKeyError malformed(std::string detail);
    static PuttyKeyError needsPassphrase();
    static PuttyKeyError wrongPassphrase();

    Kind kind() const { return m_kind; }
    // The sentence of an unsupported case, the detail of a malformed one, else empty.
    const std::string& payload() const { return m_payload; }
    std::string errorDescription() const { return what(); }
    bool operator==(const PuttyKeyError& other) const
    {
        return m_kind == other.m_kind && m_payload == other.m_payload;
    }

private:
    PuttyKeyError(Kind kind, std::string payload, const std::string& description);
    Kind m_kind;
    std::string m_payload;
};

namespace PuttyKey {

// One parsed key file. The private blob is still encrypted unless `encryption` is "none";
// it is wiped when the File goes.
struct File {
    explicit File(std::string_view text);   // throws PuttyKeyError
    File(const File&) = default;
    File& operator=(const File&) = default;
    ~File();

    int64_t version = 0;
    std::string algorithm;
    std::string encryption;
    std::string comment;
    Bytes publicBlob;
    Bytes privateBlob;
    Bytes mac;
    std::optional<std::string> kdf;
    std::optional<int64_t> argonMemoryKib;
    std::optional<int64_t> argonPasses;
    std::optional<int64_t> argonParallelism;
    std::optional<Bytes> argonSalt;

    // The plain private blob; throws PuttyKeyError, or KeyCostError for a derivation past the
    // caps. Cancelling `cancel` returns at once with CancelledError; an Argon2 run already
    // started ends on its own thread. The caller wipes the result.
    Bytes decrypt(std::string_view passphrase, const platform::CancelToken& cancel = {}) const;
};

// A read cursor over SSH strings (4-byte big-endian length, then the bytes).
class Reader {
public:
    explicit Reader(ByteView data) : m_data(data) {}
    // Nothing, and the position unchanged, when the string is cut short.
    std::optional<Bytes> string();

private:
    ByteView m_data;
    size_t m_position = 0;
};

bool isPuttyKey(std::string_view text);
bool isEncrypted(std::string_view text);
std::optional<std::string> comment(std::string_view text);

// The unencrypted OpenSSH private key text; throws as File::decrypt. An absent passphrase
// counts as empty.
std::string toOpenSsh(std::string_view text, const std::optional<std::string>& passphrase,
                      const platform::CancelToken& cancel = {});

// The binary OpenSSH key; throws PuttyKeyError.
Bytes opensshBody(std::string_view algorithm, ByteView publicBlob, ByteView privateBlob,
                  std::string_view comment);

std::optional<Bytes> hex(std::string_view text);
Bytes aesCbcDecrypt(ByteView data, ByteView key, ByteView iv);
void putString(Bytes& buffer, ByteView bytes);
std::optional<Bytes> ed25519Public(ByteView seed);

} // namespace PuttyKey

} // namespace ostrel::sessions
