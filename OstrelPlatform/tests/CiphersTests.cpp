// AES-256-GCM, ECDSA on P-256 and RSA-OAEP as the team cryptography uses them.

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Rsa.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::platform;

namespace {

Bytes hex(std::string_view text)
{
    return *Crypto::fromHex(text);
}

} // namespace

// The GCM specification's test case 16 (McGrew and Viega): AES-256, 96-bit IV, with AAD.
TEST(Ciphers, AesGcmMatchesTheKnownAnswerAndRefusesAnyChange)
{
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = hex("cafebabefacedbaddecaf888");
    const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
                            "49a6b525b16aedf5aa0de657ba637b39");
    const Bytes sealed = Crypto::aesGcmSeal(key, nonce, plain, aad);
    EXPECT_EQ(Crypto::hexLower(sealed),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
              "6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(Crypto::aesGcmOpen(key, nonce, sealed, aad), plain);
    Bytes altered = sealed;
    altered[3] ^= 1;
    EXPECT_EQ(Crypto::aesGcmOpen(key, nonce, altered, aad), std::nullopt);
    EXPECT_EQ(Crypto::aesGcmOpen(key, nonce, sealed, Bytes{1}), std::nullopt);
    EXPECT_EQ(Crypto::aesGcmOpen(key, nonce, Bytes(15, 0), aad), std::nullopt);
    // Nothing to encrypt still gives a tag.
    EXPECT_EQ(Crypto::aesGcmSeal(key, nonce, {}, {}).size(), 16u);
}

TEST(Ciphers, P256SignaturesAreRawAndVerifyOnlyUnchanged)
{
    const auto pair = Crypto::p256Generate();
    const auto signature = Crypto::p256Sign(pair.pkcs8, asBytes("wipe"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64u);
    EXPECT_TRUE(Crypto::p256Verify(pair.spki, asBytes("wipe"), *signature));
    EXPECT_FALSE(Crypto::p256Verify(pair.spki, asBytes("wipf"), *signature));
    EXPECT_FALSE(Crypto::p256Verify(Crypto::p256Generate().spki, asBytes("wipe"), *signature));
    EXPECT_FALSE(Crypto::p256Verify(pair.spki, asBytes("wipe"), ByteView(signature->data(), 63)));
    EXPECT_EQ(Crypto::p256Sign(Bytes{1, 2, 3}, asBytes("wipe")), std::nullopt);
    EXPECT_FALSE(Crypto::p256Verify(Bytes{1, 2, 3}, asBytes("wipe"), *signature));
}

TEST(Ciphers, RsaOaepRoundTripsThroughPkcs1)
{
    const auto key = RsaPrivateKey::generate(2048);
    ASSERT_TRUE(key);
    const auto restored = RsaPrivateKey::fromPkcs1(key->pkcs1());
    ASSERT_TRUE(restored);
    const auto publicKey = RsaPublicKey::fromPkcs1(key->publicKey().pkcs1());
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(publicKey->bits(), 2048);
    const auto sealed = publicKey->encryptOaepSha256(asBytes("data key"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 256u);
    EXPECT_EQ(restored->decryptOaepSha256(*sealed), toBytes("data key"));
    EXPECT_EQ(RsaPrivateKey::generate(2048)->decryptOaepSha256(*sealed), std::nullopt);
    // SHA-256 OAEP carries at most 256 - 2*32 - 2 bytes under a 2048-bit key.
    EXPECT_TRUE(publicKey->encryptOaepSha256(Bytes(190, 1)));
    EXPECT_EQ(publicKey->encryptOaepSha256(Bytes(191, 1)), std::nullopt);
    EXPECT_EQ(RsaPublicKey::fromPkcs1(Bytes{0x30, 0x00}), std::nullopt);
    EXPECT_EQ(RsaPrivateKey::fromPkcs1(key->publicKey().pkcs1()), std::nullopt);
    // The same key wrapped as PKCS#8 (its DER inside an OCTET STRING) is no PKCS#1 key.
    const auto element = [](char tag, const std::string& contents) {
        return std::string{tag, '\x82', static_cast<char>(contents.size() >> 8), static_cast<char>(contents.size())} + contents;
    };
    const std::string algorithm("\x02\x01\x00\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 18);
    const Bytes wrapped = toBytes(element('\x30', algorithm + element('\x04', toString(key->pkcs1()))));
    EXPECT_EQ(RsaPrivateKey::fromPkcs1(wrapped), std::nullopt);
}

TEST(Ciphers, RsaPkcs1Sha256SignaturesVerifyOnlyForTheirMessageAndKey)
{
    const auto key = RsaPrivateKey::generate(2048);
    ASSERT_TRUE(key);
    const auto signature = key->signPkcs1Sha256(asBytes("header.claims"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    // PKCS#1 v1.5 has no random part: the same message gives the same bytes.
    EXPECT_EQ(key->signPkcs1Sha256(asBytes("header.claims")), signature);
    EXPECT_TRUE(key->publicKey().verifyPkcs1Sha256(asBytes("header.claims"), *signature));
    EXPECT_FALSE(key->publicKey().verifyPkcs1Sha256(asBytes("header.claimz"), *signature));
    EXPECT_FALSE(RsaPrivateKey::generate(2048)->publicKey().verifyPkcs1Sha256(asBytes("header.claims"), *signature));
}
