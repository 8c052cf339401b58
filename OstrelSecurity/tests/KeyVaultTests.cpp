#include "OstrelSecurity/KeyVault.h"

#include "Vectors.h"

#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrel;
using namespace ostrel::security;

namespace {

Bytes hex(std::string_view text)
{
    return platform::Crypto::fromHex(text).value();
}

// Small enough to run many times; the current parameters are checked by the vector below.
const KdfParams quick{1, "argon2id", 1, 8192};

} // namespace

TEST(KeyVault, DeriveMatchesAnIndependentImplementation)
{
    const DerivedKeys keys = KeyVault::derive(vectors::deriveEmail, vectors::derivePassword,
                                              KdfParams::current);
    EXPECT_EQ(keys.authPassword, vectors::deriveAuthPassword);
    EXPECT_EQ(keys.vaultKey, hex(vectors::deriveVaultKeyHex));
    EXPECT_EQ(KdfParams::current, (KdfParams{1, "argon2id", 3, 65536}));
}

TEST(KeyVault, DeriveNormalisesTheEmailButNotThePassword)
{
    const DerivedKeys base = KeyVault::derive("zoe@example.com", "pass word", quick);
    for (const char* email : {" zoe@example.com", "zoe@example.com\n", "ZOE@Example.Com",
                              "\t Zoe@EXAMPLE.com \r\n"}) {
        SCOPED_TRACE(email);
        EXPECT_EQ(KeyVault::derive(email, "pass word", quick), base);
    }
    EXPECT_NE(KeyVault::derive("zoe@example.com", "pass word ", quick).vaultKey, base.vaultKey);
    EXPECT_NE(KeyVault::derive("zoe@example.com", "Pass word", quick).vaultKey, base.vaultKey);
    KdfParams v2 = quick;
    v2.v = 2;
    const DerivedKeys other = KeyVault::derive("zoe@example.com", "pass word", v2);
    EXPECT_NE(other.vaultKey, base.vaultKey);
    EXPECT_NE(other.authPassword, base.authPassword);
    // `alg` is informational: Argon2id runs whatever it says.
    KdfParams named = quick;
    named.alg = "something else";
    EXPECT_EQ(KeyVault::derive("zoe@example.com", "pass word", named), base);
}

TEST(KeyVault, AuthPasswordIsUrlSafeBase64WithoutPadding)
{
    std::set<char> seen;
    for (const char* password : {"", "a", "another password", "\xf0\x9f\x94\x91 key"}) {
        const DerivedKeys keys = KeyVault::derive("a@b.c", password, quick);
        ASSERT_EQ(keys.authPassword.size(), 43u);
        EXPECT_EQ(keys.vaultKey.size(), 32u);
        for (char c : keys.authPassword) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
            seen.insert(c);
        }
        EXPECT_NE(keys.authPassword, toString(keys.vaultKey));
    }
}

TEST(KeyVault, Argon2idTakesMemoryInKibAndChecksItsSalt)
{
    EXPECT_EQ(KeyVault::argon2id(asBytes(vectors::argonPasswordText), hex(vectors::argonSaltHex), 2, 8192),
              hex(vectors::argonOps2Mem8192Hex));
    EXPECT_THROW(KeyVault::argon2id(asBytes("x"), Bytes(15), 2, 8192), std::invalid_argument);
    EXPECT_THROW(KeyVault::argon2id(asBytes("x"), Bytes(16), -1, 8192), std::invalid_argument);
    EXPECT_THROW(KeyVault::argon2id(asBytes("x"), Bytes(16), 0, 8192), std::invalid_argument);
    EXPECT_THROW(KeyVault::argon2id(asBytes("x"), Bytes(16), 1, 7), std::invalid_argument);
    EXPECT_THROW(KeyVault::argon2id(asBytes("x"), Bytes(16), 2, INT64_MAX / 1000), std::invalid_argument);
}

TEST(KeyVault, HkdfHasNoSalt)
{
    // RFC 5869 test case 3 (zero-length salt and info): the first 32 bytes of its OKM.
    EXPECT_EQ(KeyVault::hkdf(Bytes(22, 0x0b), ""),
              hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
}

TEST(KeyVault, SealedTextHasTheIndependentLayout)
{
    const Bytes key = hex(vectors::sealKeyHex);
    const Bytes nonce = hex(vectors::sealNonceHex);
    EXPECT_EQ(KeyVault::seal(asBytes(vectors::sealPlainText), key, ByteView(nonce)), vectors::sealedText);
    EXPECT_EQ(KeyVault::seal({}, key, ByteView(nonce)), vectors::sealedEmptyText);
    EXPECT_EQ(KeyVault::openWith(vectors::sealedText, key), toBytes(vectors::sealPlainText));

    const std::optional<Bytes> empty = KeyVault::openWith(vectors::sealedEmptyText, key);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(KeyVault::fromBase64(KeyVault::sealWith({}, key))->size(), 40u);
}

TEST(KeyVault, EverySealHasAFreshNonce)
{
    const Bytes key = KeyVault::randomBytes(32);
    const std::string a = KeyVault::sealWith(asBytes("same"), key);
    const std::string b = KeyVault::sealWith(asBytes("same"), key);
    EXPECT_NE(a, b);
    EXPECT_EQ(KeyVault::openWith(a, key), KeyVault::openWith(b, key));
    EXPECT_EQ(KeyVault::fromBase64(a)->size(), 4u + 40u);
}

TEST(KeyVault, OpeningAnythingThatDoesNotFitGivesNothing)
{
    const Bytes key = hex(vectors::sealKeyHex);
    const std::string sealed = vectors::sealedText;
    const Bytes raw = *KeyVault::fromBase64(sealed);

    struct Case { const char* name; std::string text; Bytes key; };
    std::vector<Case> cases = {
        {"39 bytes", KeyVault::base64(Bytes(raw.begin(), raw.begin() + 39)), key},
        {"line break inserted", sealed.substr(0, 20) + "\n" + sealed.substr(20), key},
        {"trailing line break", sealed + "\n", key},
        {"padding dropped", sealed.substr(0, sealed.size() - 1), key},
        {"url-safe alphabet", [&] { std::string s = sealed; for (char& c : s) if (c == '+') c = '-'; return s; }(), key},
        {"another key", sealed, KeyVault::randomBytes(32)},
        {"short key", sealed, Bytes(key.begin(), key.end() - 1)},
        {"long key", sealed, [&] { Bytes k = key; k.push_back(0); return k; }()},
        {"empty text", "", key},
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        Bytes changed = raw;
        changed[i] ^= 0x01;
        cases.push_back({"byte changed", KeyVault::base64(changed), key});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyVault::openWith(c.text, c.key), std::nullopt);
    }
}

TEST(KeyVault, StrictBase64)
{
    EXPECT_EQ(KeyVault::base64(asBytes("\xfb\xff")), "+/8=");
    EXPECT_EQ(KeyVault::fromBase64("+/8="), toBytes("\xfb\xff"));
    EXPECT_EQ(KeyVault::fromBase64(""), Bytes{});
    for (const char* bad : {"+/9=", "+/8", " +/8=", "+/8=\n", "+/8=+/8=x", "-_8=", "+/=8", "===="}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(KeyVault::fromBase64(bad), std::nullopt);
    }
}

TEST(KeyVault, PrivateKeyLocksUnderTheVaultKey)
{
    const UserKeys keys = KeyVault::newUserKeys();
    EXPECT_EQ(keys.publicKey.size(), 32u);
    EXPECT_EQ(keys.privateKey.size(), 32u);
    const Bytes vaultKey = KeyVault::randomBytes(32);
    const std::string locked = KeyVault::lockPrivateKey(keys, vaultKey);
    EXPECT_EQ(KeyVault::fromBase64(locked)->size(), 32u + 40u);
    const std::string publicB64 = KeyVault::base64(keys.publicKey);

    EXPECT_EQ(KeyVault::unlockPrivateKey(publicB64, locked, vaultKey), keys);
    EXPECT_EQ(KeyVault::unlockPrivateKey(publicB64, locked, KeyVault::randomBytes(32)), std::nullopt);
    EXPECT_EQ(KeyVault::unlockPrivateKey("not base64!", locked, vaultKey), std::nullopt);
    // A public key that is not this private key's is refused, so nothing can be sealed for
    // somebody else's key in our name.
    const std::string otherPublic = KeyVault::base64(KeyVault::newUserKeys().publicKey);
    EXPECT_EQ(KeyVault::unlockPrivateKey(otherPublic, locked, vaultKey), std::nullopt);
    EXPECT_EQ(KeyVault::unlockPrivateKey(KeyVault::base64(Bytes(31)), locked, vaultKey), std::nullopt);
}

TEST(KeyVault, FingerprintOfAKnownKey)
{
    const UserKeys keys(hex(vectors::boxPublicKeyHex), hex(vectors::boxPrivateKeyHex));
    EXPECT_EQ(keys.fingerprint(), vectors::boxFingerprint);
    const std::string fresh = KeyVault::newUserKeys().fingerprint();
    ASSERT_EQ(fresh.size(), 19u);
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (i % 5 == 4)
            EXPECT_EQ(fresh[i], ' ');
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fresh[i])) || (fresh[i] >= 'A' && fresh[i] <= 'F'));
    }
}

TEST(KeyVault, WrappedSecretsOpenOnlyForTheirRecipient)
{
    const UserKeys known(hex(vectors::boxPublicKeyHex), hex(vectors::boxPrivateKeyHex));
    EXPECT_EQ(KeyVault::unwrap(vectors::boxWrappedText, known), toBytes(vectors::boxPlainText));

    const UserKeys mine = KeyVault::newUserKeys();
    const std::string wrapped = KeyVault::wrapFor(asBytes("for you"), mine.publicKey);
    EXPECT_EQ(KeyVault::fromBase64(wrapped)->size(), 7u + 48u);
    EXPECT_EQ(KeyVault::unwrap(wrapped, mine), toBytes("for you"));
    EXPECT_EQ(KeyVault::unwrap(wrapped, KeyVault::newUserKeys()), std::nullopt);
    EXPECT_EQ(KeyVault::unwrap(KeyVault::base64(Bytes(47)), mine), std::nullopt);
    EXPECT_EQ(KeyVault::unwrap(wrapped, UserKeys(mine.publicKey, Bytes(31))), std::nullopt);
    EXPECT_EQ(KeyVault::unwrap(wrapped.substr(1), mine), std::nullopt);
    EXPECT_EQ(KeyVault::unwrap(KeyVault::wrapFor({}, mine.publicKey), mine), Bytes{});
    EXPECT_THROW(KeyVault::wrapFor(asBytes("x"), Bytes(31)), std::invalid_argument);
}

TEST(KeyVault, SecretsForOtherPeopleHaveTheirOwnKey)
{
    const EncryptedSecret secret = KeyVault::encryptSecret(asBytes("api token"));
    EXPECT_EQ(secret.contentKey.size(), 32u);
    EXPECT_EQ(KeyVault::decryptSecret(secret.ciphertext, secret.contentKey), toBytes("api token"));
    EXPECT_EQ(KeyVault::decryptSecret(secret.ciphertext, KeyVault::randomBytes(32)), std::nullopt);
    EXPECT_NE(KeyVault::encryptSecret(asBytes("api token")).contentKey, secret.contentKey);
}

TEST(KeyVault, RandomBytes)
{
    EXPECT_TRUE(KeyVault::randomBytes(0).empty());
    EXPECT_EQ(KeyVault::randomBytes(100).size(), 100u);
    EXPECT_NE(KeyVault::randomBytes(32), KeyVault::randomBytes(32));
    EXPECT_THROW(KeyVault::seal(asBytes("x"), Bytes(16)), std::invalid_argument);
}
