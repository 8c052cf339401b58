// X25519 and ChaCha20-Poly1305 against their published vectors.

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Error.h"

#include <gtest/gtest.h>

using namespace ostrel;
namespace Crypto = ostrel::platform::Crypto;

namespace {

Bytes hex(std::string_view text)
{
    return *Crypto::fromHex(text);
}

} // namespace

// RFC 7748 section 6.1.
TEST(Curve25519, X25519MatchesRfc7748)
{
    const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alicePublic = Crypto::x25519PublicKey(alice);
    const auto bobPublic = Crypto::x25519PublicKey(bob);
    ASSERT_TRUE(alicePublic && bobPublic);
    EXPECT_EQ(Crypto::hexLower(*alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(Crypto::hexLower(*bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(Crypto::hexLower(Crypto::x25519(alice, *bobPublic).value()), shared);
    EXPECT_EQ(Crypto::hexLower(Crypto::x25519(bob, *alicePublic).value()), shared);

    EXPECT_FALSE(Crypto::x25519PublicKey(Bytes(31, 1)));
    EXPECT_FALSE(Crypto::x25519(alice, Bytes(33, 1)));
    // A point of small order gives the all-zero secret, which is refused.
    EXPECT_FALSE(Crypto::x25519(alice, Bytes(32, 0)));
}

// RFC 8439 section 2.8.2.
TEST(Curve25519, ChaCha20Poly1305MatchesRfc8439AndRefusesAnyChange)
{
    Bytes key;
    for (int b = 0x80; b <= 0x9f; ++b)
        key.push_back(static_cast<uint8_t>(b));
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                  "the future, sunscreen would be it.";
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
        "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
        "86cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    const Bytes sealed = Crypto::chacha20Poly1305Seal(key, nonce, asBytes(plaintext), aad);
    EXPECT_EQ(Crypto::hexLower(sealed), expected);
    EXPECT_EQ(Crypto::chacha20Poly1305Open(key, nonce, sealed, aad), toBytes(plaintext));

    for (size_t at : {size_t(0), sealed.size() - 1}) {
        Bytes altered = sealed;
        altered[at] ^= 1;
        EXPECT_FALSE(Crypto::chacha20Poly1305Open(key, nonce, altered, aad));
    }
    EXPECT_FALSE(Crypto::chacha20Poly1305Open(key, nonce, sealed, Bytes{}));
    EXPECT_FALSE(Crypto::chacha20Poly1305Open(key, hex("070000004041424344454648"), sealed, aad));
    EXPECT_FALSE(Crypto::chacha20Poly1305Open(key, nonce, Bytes(15, 0), aad));
    EXPECT_THROW(Crypto::chacha20Poly1305Seal(Bytes(31, 0), nonce, asBytes(plaintext), aad), ostrel::Error);
}
