// The recovery-key operations of KeyVault: 20 random bytes shown as 32 base32 letters.

#include "OstrelSecurity/KeyVault.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Utf8.h"
#include "OstrelSecurity/Wipe.h"

#include <array>
#include <stdexcept>

namespace ostrel::security {

namespace {

constexpr std::string_view base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t letterCount = 32;

int base32Index(char32_t c)
{
    if (c >= U'A' && c <= U'Z')
        return static_cast<int>(c - U'A');
    if (c >= U'2' && c <= U'7')
        return static_cast<int>(c - U'2') + 26;
    return -1;
}

} // namespace

std::string KeyVault::recoveryKey(ByteView twentyBytes)
{
    if (twentyBytes.size() != recoveryKeyBytes)
        throw std::invalid_argument("a recovery key holds 20 bytes");
    std::string out;
    out.reserve(39);
    for (size_t offset = 0; offset < recoveryKeyBytes * 8; offset += 5) {
        const size_t i = offset / 8;
        const unsigned window = twentyBytes[i] * 256u + (i + 1 < twentyBytes.size() ? twentyBytes[i + 1] : 0u);
        if (offset > 0 && offset % 20 == 0)
            out += '-';
        out += base32[(window >> (11 - offset % 8)) & 31u];
    }
    return out;
}

std::string KeyVault::newRecoveryKey()
{
    Bytes raw = randomBytes(recoveryKeyBytes);
    WipeOnExit wipeRaw(raw);
    return recoveryKey(raw);
}

std::optional<std::string> KeyVault::normalizeRecoveryKey(std::string_view typed)
{
    // Separators are single code points, and no kept character may combine with them, so a
    // walk over code points ends as one over user-perceived characters would.
    const std::string upper = platform::Text::uppercased(typed);
    std::string letters;
    const auto* end = reinterpret_cast<const uint8_t*>(upper.data()) + upper.size();
    for (auto* p = reinterpret_cast<const uint8_t*>(upper.data()); p < end;) {
        const platform::Utf8::Sequence sequence = platform::Utf8::sequenceAt(p, end);
        p += sequence.length;
        char32_t c = sequence.scalar;
        if (c == U'-' || c == U' ' || c == U'\t' || c == U'\r' || c == U'\n')
            continue;
        if (c == U'0')
            c = U'O';
        else if (c == U'1')
            c = U'I';
        if (base32Index(c) < 0 || letters.size() == letterCount)
            return std::nullopt;
        letters += static_cast<char>(c);
    }
    if (letters.size() != letterCount)
        return std::nullopt;
    return letters;
}

std::optional<Bytes> KeyVault::recoveryEncryptionKey(std::string_view recoveryKey)
{
    std::optional<std::string> letters = normalizeRecoveryKey(recoveryKey);
    if (!letters)
        return std::nullopt;
    Bytes raw;
    raw.reserve(recoveryKeyBytes);
    unsigned buffer = 0;
    int held = 0;
    for (char c : *letters) {
        buffer = (buffer << 5) | static_cast<unsigned>(base32Index(static_cast<unsigned char>(c)));
        held += 5;
        if (held >= 8) {
            raw.push_back(static_cast<uint8_t>(buffer >> (held - 8)));
            held -= 8;
        }
        buffer &= (1u << held) - 1u;
    }
    wipe(*letters);
    WipeOnExit wipeRaw(raw);
    return hkdf(raw, "ostrel recovery v1");
}

std::string KeyVault::sealWithRecovery(ByteView plaintext, std::string_view recoveryKey)
{
    std::optional<Bytes> key = recoveryEncryptionKey(recoveryKey);
    if (!key)
        throw NotARecoveryKey();
    WipeOnExit wipeKey(*key);
    return seal(plaintext, *key);
}

std::string KeyVault::lockPrivateKeyForRecovery(const UserKeys& keys, std::string_view recoveryKey)
{
    return sealWithRecovery(keys.privateKey, recoveryKey);
}

std::optional<Bytes> KeyVault::openWithRecovery(std::string_view sealed, std::string_view recoveryKey)
{
    std::optional<Bytes> key = recoveryEncryptionKey(recoveryKey);
    if (!key)
        return std::nullopt;
    WipeOnExit wipeKey(*key);
    return open(sealed, *key);
}

std::optional<UserKeys> KeyVault::unlockPrivateKeyWithRecovery(std::string_view publicKeyB64,
                                                               std::string_view lockedForRecovery,
                                                               std::string_view recoveryKey)
{
    return matchingPair(publicKeyB64, openWithRecovery(lockedForRecovery, recoveryKey));
}

} // namespace ostrel::security
