#include "OstrelPlatform/Crypto.h"

#include "OstrelPlatform/Error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

using namespace ostrel;
using namespace ostrel::platform;

namespace {

Bytes hex(std::string_view text)
{
    auto bytes = Crypto::fromHex(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

const std::string Million(1'000'000, 'a');

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// FIPS 180-2 appendices A-C (SHA-1, SHA-256, SHA-512) and RFC 1321 appendix A.5 (MD5).
TEST(Crypto, DigestsMatchPublishedVectors)
{
    using Digest = std::function<Bytes(ByteView)>;
    struct Case { const char* name; Digest digest; std::string message; const char* expected; };
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Case cases[] = {
        {"sha1 abc", Crypto::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1 two blocks", Crypto::sha1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1 million a", Crypto::sha1, Million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256 empty", Crypto::sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256 abc", Crypto::sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 two blocks", Crypto::sha256, twoBlocks,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha512 abc", Crypto::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"md5 empty", Crypto::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5 abc", Crypto::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 message digest", Crypto::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crypto::hexLower(c.digest(asBytes(c.message))), c.expected);
    }
}

// RFC 4231 section 4: test cases 1, 2, 4 and 6 (a key longer than the block).
TEST(Crypto, HmacSha256MatchesRfc4231)
{
    struct Case { const char* name; Bytes key; Bytes data; const char* expected; };
    const Case cases[] = {
        {"case 1", Bytes(20, 0x0b), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6", Bytes(131, 0xaa), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crypto::hexLower(Crypto::hmacSha256(c.key, c.data)), c.expected);
    }
    // An empty key is legal HMAC and equals a key of zero bytes padded to the block.
    EXPECT_EQ(Crypto::hmacSha256({}, asBytes("x")), Crypto::hmacSha256(Bytes(64, 0), asBytes("x")));
}

// RFC 5869 appendix A: test case 1 and test case 3 (no salt, no info).
TEST(Crypto, HkdfSha256MatchesRfc5869)
{
    EXPECT_EQ(Crypto::hexLower(Crypto::hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                                                  hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(Crypto::hexLower(Crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

    EXPECT_EQ(Crypto::hkdfSha256(asBytes("k"), {}, {}, 255 * 32).size(), 255u * 32);
    EXPECT_THROW(Crypto::hkdfSha256(asBytes("k"), {}, {}, 255 * 32 + 1), Error);
    EXPECT_THROW(Crypto::hkdfSha256(asBytes("k"), {}, {}, 0), Error);
}

// RFC 4648 section 10.
TEST(Crypto, Base64AndHexMatchRfc4648)
{
    struct Case { std::string data; const char* base64; const char* base16; };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "66"},
        {"fo", "Zm8=", "666F"},
        {"foo", "Zm9v", "666F6F"},
        {"foob", "Zm9vYg==", "666F6F62"},
        {"fooba", "Zm9vYmE=", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "666F6F626172"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(Crypto::base64(asBytes(c.data)), c.base64);
        EXPECT_EQ(Crypto::fromBase64(c.base64), toBytes(c.data));
        EXPECT_EQ(Crypto::fromHex(c.base16), toBytes(c.data));
        EXPECT_EQ(Crypto::hexLower(asBytes(c.data)), lower(c.base16));
    }
    const Bytes all = [] { Bytes b; for (int i = 0; i < 256; ++i) b.push_back(uint8_t(i)); return b; }();
    EXPECT_EQ(Crypto::fromBase64(Crypto::base64(all)), all);
    EXPECT_EQ(Crypto::fromBase64("Zm8"), toBytes("fo")) << "padding may be left off";
}

TEST(Crypto, MalformedEncodingsAreRefused)
{
    for (const char* text : {"Z", "Zg=", "=", "Zg==Zg==", "Zm9v!", "Zm 9v", "Zm9v\n", "Zm9-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Crypto::fromBase64(text));
    }
    for (const char* text : {"6", "6g", "666", " 66", "0x66"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Crypto::fromHex(text));
    }
}

TEST(Crypto, StrictBase64WantsThePaddedForm)
{
    EXPECT_EQ(Crypto::fromBase64Strict("Zm8="), toBytes("fo"));
    EXPECT_EQ(Crypto::fromBase64Strict(""), Bytes{});
    for (const char* text : {"Zm8", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v!", "Zm 9v", "Zm9-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Crypto::fromBase64Strict(text));
    }
}

// RFC 2202 section 3, cases 1, 2 and 6 (a key longer than the block).
TEST(Crypto, HmacSha1KnownAnswers)
{
    struct Case { Bytes key; std::string data; const char* expected; };
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {toBytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Crypto::hexLower(Crypto::hmacSha1(c.key, asBytes(c.data))), c.expected);
        const Crypto::HmacSha1Key key(c.key);
        EXPECT_EQ(Crypto::hexLower(key.mac(asBytes(c.data))), c.expected);
        EXPECT_EQ(Crypto::hexLower(key.mac(asBytes(c.data))), c.expected) << "a key serves many messages";
    }
}

TEST(Crypto, ConstantTimeEqualComparesWholeContents)
{
    const Bytes a = toBytes("secret-token");
    EXPECT_TRUE(Crypto::constantTimeEqual(a, toBytes("secret-token")));
    EXPECT_FALSE(Crypto::constantTimeEqual(a, toBytes("secret-tokeN")));
    EXPECT_FALSE(Crypto::constantTimeEqual(a, toBytes("secret-toke")));
    EXPECT_FALSE(Crypto::constantTimeEqual(a, {}));
    EXPECT_TRUE(Crypto::constantTimeEqual({}, {}));
}

TEST(Crypto, RandomBytesAreFreshEachCall)
{
    EXPECT_TRUE(Crypto::randomBytes(0).empty());
    const auto first = Crypto::randomBytes(32);
    const auto second = Crypto::randomBytes(32);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_NE(first, Bytes(32, 0));
    EXPECT_EQ(Crypto::randomBytes(1 << 20).size(), size_t(1) << 20);
}
