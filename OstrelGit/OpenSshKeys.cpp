#include "OstrelGit/OpenSshKeys.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace ostrel::git {

namespace {

constexpr std::string_view KeyType = "ssh-ed25519";
constexpr std::string_view BeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view EndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr size_t LineWidth = 70;

void ensureSodium()
{
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not start\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

std::string cleanComment(std::string comment)
{
    for (char& c : comment)
        if (c == '\r' || c == '\n')
            c = ' ';
    const auto first = comment.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = comment.find_last_not_of(" \t");
    return comment.substr(first, last - first + 1);
}

// Standard base64 with "=" padding required where it belongs; anything else refused.
std::optional<Bytes> strictBase64(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '+' || c == '/';
        if (alphabet)
            continue;
        if (c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '='))
            continue;
        return std::nullopt;
    }
    return platform::Crypto::fromBase64(text);
}

uint32_t drawCheck()
{
    ensureSodium();
    return randombytes_uniform(0x7FFFFFFF);
}

} // namespace

const Bytes OpenSshKeys::magic = [] {
    Bytes bytes = toBytes("openssh-key-v1");
    bytes.push_back(0);
    return bytes;
}();

void OpenSshKeys::Writer::writeUInt32(uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void OpenSshKeys::Writer::writeByte(uint8_t value)
{
    bytes.push_back(value);
}

void OpenSshKeys::Writer::writeBytes(ByteView value)
{
    writeUInt32(static_cast<uint32_t>(value.size()));
    writeRaw(value);
}

void OpenSshKeys::Writer::writeString(std::string_view value)
{
    writeBytes(asBytes(value));
}

void OpenSshKeys::Writer::writeRaw(ByteView value)
{
    bytes.insert(bytes.end(), value.begin(), value.end());
}

uint32_t OpenSshKeys::Reader::readUInt32()
{
    if (at > data.size() || data.size() - at < 4)
        throw WireError("Ran out of data.");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | data[at + i];
    at += 4;
    return value;
}

uint8_t OpenSshKeys::Reader::readByte()
{
    if (at >= data.size())
        throw WireError("Ran out of data.");
    return data[at++];
}

Bytes OpenSshKeys::Reader::readBytes()
{
    const uint32_t length = readUInt32();
    if (length > data.size() - at)
        throw WireError("A length is larger than the data.");
    Bytes value(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
    return value;
}

std::string OpenSshKeys::Reader::readString()
{
    const Bytes value = readBytes();
    return platform::Text::repairUtf8(toString(value));
}

bool OpenSshKeys::Reader::readMagic(ByteView expected)
{
    if (at > data.size() || data.size() - at < expected.size() || !std::equal(expected.begin(), expected.end(), data.begin() + at))
        return false;
    at += expected.size();
    return true;
}

Bytes OpenSshKeys::publicBlob(ByteView publicKey)
{
    Writer writer;
    writer.writeString(KeyType);
    writer.writeBytes(publicKey);
    return writer.bytes;
}

std::string OpenSshKeys::fingerprint(ByteView blob)
{
    std::string text = platform::Crypto::base64(platform::Crypto::sha256(blob));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

Bytes Ed25519Key::blob() const
{
    return OpenSshKeys::publicBlob(publicKey);
}

std::string Ed25519Key::fingerprint() const
{
    return OpenSshKeys::fingerprint(blob());
}

std::string Ed25519Key::publicKeyLine() const
{
    std::string line = std::string(KeyType) + " " + platform::Crypto::base64(blob());
    if (!comment.empty())
        line += " " + comment;
    return line;
}

Bytes OpenSshKeys::encode(const Ed25519Key& key)
{
    const uint32_t check = drawCheck();
    Writer section;
    section.writeUInt32(check);
    section.writeUInt32(check);
    section.writeString(KeyType);
    section.writeBytes(key.publicKey);
    section.writeBytes(key.secretKey);
    section.writeString(key.comment);
    for (uint8_t pad = 1; section.bytes.size() % 8 != 0; ++pad)
        section.writeByte(pad);

    Writer container;
    container.writeRaw(magic);
    container.writeString("none");
    container.writeString("none");
    container.writeString("");
    container.writeUInt32(1);
    container.writeBytes(key.blob());
    container.writeBytes(section.bytes);
    sodium_memzero(section.bytes.data(), section.bytes.size());
    return container.bytes;
}

std::string OpenSshKeys::armour(const Ed25519Key& key)
{
    Bytes container = encode(key);
    std::string body = platform::Crypto::base64(container);
    sodium_memzero(container.data(), container.size());
    std::string text = std::string(BeginLine) + "\n";
    for (size_t at = 0; at < body.size(); at += LineWidth)
        text += body.substr(at, LineWidth) + "\n";
    sodium_memzero(body.data(), body.size());
    text += std::string(EndLine) + "\n";
    return text;
}

SshKeyPair OpenSshKeys::generate(const std::string& comment)
{
    ensureSodium();
    Ed25519Key key;
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    if (crypto_sign_keypair(key.publicKey.data(), key.secretKey.data()) != 0) {
        std::fputs("libsodium could not make a key pair\n", stderr);
        std::abort();
    }
    key.comment = cleanComment(comment);
    SshKeyPair pair{armour(key), key.publicKeyLine(), key.fingerprint()};
    sodium_memzero(key.secretKey.data(), key.secretKey.size());
    return pair;
}

std::optional<Ed25519Key> OpenSshKeys::parse(std::string_view text)
{
    std::string body;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        std::erase(line, '\r');
        if (line.rfind("-----", 0) != 0)
            body += line;
        start = end + 1;
    }
    auto container = strictBase64(body);
    sodium_memzero(body.data(), body.size());
    if (!container)
        return std::nullopt;
    std::optional<Ed25519Key> result;
    Bytes section;
    try {
        Reader reader{*container};
        if (!reader.readMagic(magic))
            throw WireError("Not an OpenSSH key.");
        if (reader.readString() != "none" || reader.readString() != "none")
            throw WireError("Encrypted.");
        reader.readBytes();
        if (reader.readUInt32() != 1)
            throw WireError("Not one key.");
        reader.readBytes();
        section = reader.readBytes();
        Reader inner{section};
        if (inner.readUInt32() != inner.readUInt32())
            throw WireError("Checks differ.");
        if (inner.readString() != KeyType)
            throw WireError("Not Ed25519.");
        Ed25519Key key;
        key.publicKey = inner.readBytes();
        key.secretKey = inner.readBytes();
        key.comment = inner.readString();
        if (key.publicKey.size() == 32 && key.secretKey.size() == 64
            && std::equal(key.publicKey.begin(), key.publicKey.end(), key.secretKey.begin() + 32))
            result = std::move(key);
        else
            sodium_memzero(key.secretKey.data(), key.secretKey.size());
    } catch (const WireError&) {
    }
    sodium_memzero(section.data(), section.size());
    sodium_memzero(container->data(), container->size());
    return result;
}

} // namespace ostrel::git
