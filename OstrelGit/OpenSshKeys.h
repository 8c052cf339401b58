#pragma once
// Ed25519 key pairs in OpenSSH's own unencrypted private key container, the one key type of
// saved git accounts: making them, reading imported ones strictly (anything encrypted, of
// another type or holding several keys is refused), and the public blob, key line and
// "SHA256:" fingerprint that ssh files and the accounts page show.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <optional>
#include <string>

namespace ostrel::git {

struct Ed25519Key {
    Bytes publicKey;   // 32 bytes
    Bytes secretKey;   // 64 bytes: the seed, then the public key
    std::string comment;

    Bytes blob() const;
    std::string fingerprint() const;
    std::string publicKeyLine() const;
    friend bool operator==(const Ed25519Key&, const Ed25519Key&) = default;
};

struct SshKeyPair {
    std::string privateKeyPem;
    std::string publicKeyLine;
    std::string fingerprint;
    friend bool operator==(const SshKeyPair&, const SshKeyPair&) = default;
};

namespace OpenSshKeys {
    // "openssh-key-v1" and a zero byte.
    extern const Bytes magic;

    class WireError : public ostrel::Error {
    public:
        using Error::Error;
    };

    // Big-endian uint32 and length-prefixed strings, as the container and the agent use them.
    struct Writer {
        Bytes bytes;
        void writeUInt32(uint32_t value);
        void writeByte(uint8_t value);
        void writeBytes(ByteView value);
        void writeString(std::string_view value);
        void writeRaw(ByteView value);
    };

    struct Reader {
        ByteView data;
        size_t at = 0;
        uint32_t readUInt32();
        uint8_t readByte();
        Bytes readBytes();
        std::string readString();   // invalid UTF-8 repaired
        bool readMagic(ByteView expected);
        bool atEnd() const { return at >= data.size(); }
    };

    SshKeyPair generate(const std::string& comment);
    // Nothing for whatever is not exactly one unencrypted Ed25519 key.
    std::optional<Ed25519Key> parse(std::string_view text);
    Bytes encode(const Ed25519Key& key);
    // The armoured private key text of a key, 70 base64 characters a line.
    std::string armour(const Ed25519Key& key);
    Bytes publicBlob(ByteView publicKey);
    std::string fingerprint(ByteView blob);
} // namespace OpenSshKeys

} // namespace ostrel::git
