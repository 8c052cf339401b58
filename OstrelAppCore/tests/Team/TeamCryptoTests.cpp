// The team cryptography: the DER rules, the envelope text, every seal and open pair with its
// failure sentences, key sizes, raw signatures, the bounded gunzip and the chain text; and
// cross-checks with an independent implementation, so a wrong nonce layout or associated data
// text cannot pass.

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPolicy.h"

#include "OstrelPlatform/Crypto.h"

#include "TeamFixtures.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;
using data::JSONValue;
namespace Der = TeamCrypto::Der;

namespace {

const Guid Org = *Guid::parse("0a0a0a0a-1111-4222-8333-444444444444");
const Guid Event = *Guid::parse("0b0b0b0b-1111-4222-8333-444444444444");

const TeamCrypto::KeyPair& auditKey()
{
    static const TeamCrypto::KeyPair pair = TeamCrypto::generateRsaKeyPair();
    return pair;
}

Bytes hex(std::string_view text)
{
    return *TeamCrypto::fromHex(text);
}

template <class F> std::string failure(F&& call)
{
    try {
        call();
    } catch (const TeamCryptoError& e) {
        return e.message();
    }
    return "(no failure)";
}

// An SPKI of another key made by the openssl command, in base64.
std::string opensslPublicKey(const std::string& algorithmOptions)
{
    const auto result = testsupport::runCommand("openssl genpkey " + algorithmOptions
                                                + " 2>/dev/null | openssl pkey -pubout -outform DER | base64 -w0");
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
}

std::pair<std::string, std::string> lines(const std::string& text)
{
    const size_t feed = text.find('\n');
    return {text.substr(0, feed), text.substr(feed + 1, text.find('\n', feed + 1) - feed - 1)};
}

} // namespace

TEST(TeamCrypto, DerLengthsAndReads)
{
    struct Length { size_t n; const char* hex; };
    const Length lengths[] = {{0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"},
                              {384, "820180"}, {65536, "83010000"}};
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(TeamCrypto::hex(Der::length(c.n)), c.hex);
    }
    struct Read { const char* name; const char* bytes; size_t position; std::optional<std::string> content; size_t next; };
    const Read reads[] = {
        {"short form", "0403aabbcc", 0, "aabbcc", 5},
        {"long form", "048103aabbcc", 0, "aabbcc", 6},
        {"at a position", "ff0401aa", 1, "aa", 4},
        {"empty content", "0500", 0, "", 2},
        {"four length bytes", "048400000001aa", 0, "aa", 7},
        {"0x80 refused", "0480aa", 0, std::nullopt, 0},
        {"five length bytes refused", "04850000000001aa", 0, std::nullopt, 0},
        {"content past the end", "0405aabb", 0, std::nullopt, 0},
        {"length bytes missing", "0482", 0, std::nullopt, 0},
        {"one byte only", "04", 0, std::nullopt, 0},
        {"position at the end", "0400", 2, std::nullopt, 0},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        const auto element = Der::read(hex(c.bytes), c.position);
        ASSERT_EQ(element.has_value(), c.content.has_value());
        if (element) {
            EXPECT_EQ(TeamCrypto::hex(element->content), *c.content);
            EXPECT_EQ(element->next, c.next);
        }
    }
    EXPECT_EQ(Der::sequence(hex("3000"))->size(), 0u);
    EXPECT_EQ(Der::sequence(hex("30060201010201020000"))->size(), 2u);   // bytes after it are ignored
    EXPECT_EQ(Der::sequence(hex("3103020101")), std::nullopt);            // not a SEQUENCE
    EXPECT_EQ(Der::sequence(hex("3003020201")), std::nullopt);            // an element cut short
    // SPKI and PKCS#8 wrap and unwrap.
    const Bytes key = hex("3006020101020103");
    EXPECT_EQ(TeamCrypto::hex(Der::spki(key)), "301a300d06092a864886f70d0101010500030900" + std::string("3006020101020103"));
    EXPECT_EQ(TeamCrypto::hex(Der::pkcs8(key)), "301c020100300d06092a864886f70d010101050004083006020101020103");
    EXPECT_EQ(Der::pkcs1Public(Der::spki(key)), key);
    EXPECT_EQ(Der::pkcs1Private(Der::pkcs8(key)), key);
    EXPECT_EQ(Der::pkcs1Public(hex("30050303010203")), std::nullopt);     // one element only
    EXPECT_EQ(Der::pkcs1Public(hex("300730000303010203")), std::nullopt); // unused bits not 0
    EXPECT_EQ(Der::pkcs1Public(hex("300430000300")), std::nullopt);        // empty bit string
    EXPECT_EQ(Der::pkcs1Private(hex("3008020100300005010a")), std::nullopt);   // third not an OCTET STRING
    EXPECT_EQ(Der::pkcs1Private(hex("3008020100300004010a")), hex("0a"));
}

TEST(TeamCrypto, EnvelopeTextAndItsChecks)
{
    TeamEnvelope keyOnly{1, std::string(TeamEnvelope::algName), 7, "k1", "RUs=", std::nullopt, std::nullopt};
    EXPECT_EQ(keyOnly.toJson(), R"({"v":1,"alg":"RSA-OAEP-3072-SHA256+A256GCM","epoch":7,"kid":"k1","ek":"RUs="})");
    keyOnly.iv = "SVY=";
    EXPECT_TRUE(keyOnly.toJson().ends_with(R"("ek":"RUs=","iv":"SVY="})")) << keyOnly.toJson();
    EXPECT_EQ(TeamEnvelope::quote("a\n\"b\\\xc3\xa9\x01/"), "\"a\\n\\\"b\\\\\xc3\xa9\\u0001/\"");
    TeamEnvelope full{1, std::string(TeamEnvelope::algName), -2, "line\nquote\"", "RUs=", "SVY=", "Q1Q="};
    EXPECT_EQ(TeamEnvelope::parse(full.toJson()), full);
    EXPECT_EQ(TeamEnvelope::parse(full.toJson()).toJson(), full.toJson());

    const std::string alg = "\"alg\":\"RSA-OAEP-3072-SHA256+A256GCM\"";
    struct Case { std::string text; std::string error; };
    const Case cases[] = {
        {"[1]", "The envelope is not valid JSON."},
        {"{", "The envelope is not valid JSON."},
        {"{\"v\":2," + alg + "}", "Unsupported envelope version."},
        {"{\"v\":1.0," + alg + "}", "Unsupported envelope version."},
        {"{\"v\":\"1\"," + alg + "}", "Unsupported envelope version."},
        {R"({"v":1,"alg":"RSA-OAEP"})", "Unsupported envelope algorithm."},   // before the missing epoch
        {"{\"v\":1," + alg + ",\"epoch\":1e0}", "The envelope has no epoch."},
        {"{\"v\":1," + alg + ",\"epoch\":1}", "The envelope has no key id."},
        {"{\"v\":1," + alg + ",\"epoch\":1,\"kid\":3}", "The envelope has no key id."},
        {"{\"v\":1," + alg + ",\"epoch\":1,\"kid\":\"k\"}", "The envelope has no key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure([&] { TeamEnvelope::parse(c.text); }), c.error);
    }
    // A full envelope without "iv" reads, and does not open.
    const TeamEnvelope noIv = TeamEnvelope::parse("{\"v\":1," + alg + ",\"epoch\":1,\"kid\":\"k\",\"ek\":\"RUs=\",\"ct\":\"Q1Q=\"}");
    EXPECT_EQ(noIv.iv, std::nullopt);
    EXPECT_EQ(failure([&] { TeamCrypto::open(noIv, {}, auditKey().pkcs8); }), "This envelope can't be opened here.");
    EXPECT_EQ(failure([&] { TeamCrypto::openKey(TeamEnvelope{2, std::string(TeamEnvelope::algName), 1, "k", "RUs="},
                                                auditKey().pkcs8); }),
              "This envelope can't be opened here.");
    TeamEnvelope damaged = TeamCrypto::seal(asBytes("x"), {}, auditKey().spki, 1, "k");
    damaged.ek = "not base64!";
    EXPECT_EQ(failure([&] { TeamCrypto::open(damaged, {}, auditKey().pkcs8); }), "The envelope is damaged.");
}

TEST(TeamCrypto, EverySealOpensOnlyWhereItWasMadeFor)
{
    const auto& key = auditKey();
    const Guid other = Guid::random();
    const TeamEnvelope event = TeamCrypto::sealEvent("{\"v\":1}", Org, Event, "ai.command", key.spki, 4, "k4");
    EXPECT_EQ(event.epoch, 4);
    EXPECT_EQ(event.kid, "k4");
    EXPECT_EQ(TeamCrypto::fromBase64(event.ek)->size(), 384u);
    EXPECT_EQ(TeamCrypto::fromBase64(*event.iv)->size(), 12u);
    EXPECT_EQ(TeamCrypto::fromBase64(*event.ct)->size(), 7u + 16u);
    EXPECT_EQ(TeamCrypto::openEvent(event.toJson(), Org, Event, "ai.command", key.pkcs8), "{\"v\":1}");
    const std::string wrongPlace = "It can't be opened: the key, or the place it was made for, is wrong.";
    EXPECT_EQ(failure([&] { TeamCrypto::openEvent(event.toJson(), other, Event, "ai.command", key.pkcs8); }), wrongPlace);
    EXPECT_EQ(failure([&] { TeamCrypto::openEvent(event.toJson(), Org, other, "ai.command", key.pkcs8); }), wrongPlace);
    EXPECT_EQ(failure([&] { TeamCrypto::openEvent(event.toJson(), Org, Event, "ai.denied", key.pkcs8); }), wrongPlace);
    const auto otherKey = TeamCrypto::generateRsaKeyPair();
    EXPECT_EQ(failure([&] { TeamCrypto::openEvent(event.toJson(), Org, Event, "ai.command", otherKey.pkcs8); }),
              "It can't be opened: the key is wrong.");

    // A given data key and nonce are used; their sizes are checked first.
    const Bytes dek(32, 7), nonce(12, 9);
    const TeamEnvelope fixed = TeamCrypto::seal(asBytes("abc"), asBytes("aad"), key.spki, 1, "k", dek, nonce);
    EXPECT_EQ(TeamCrypto::fromBase64(*fixed.ct), TeamCrypto::aesGcmEncrypt(dek, nonce, asBytes("abc"), asBytes("aad")));
    EXPECT_EQ(TeamCrypto::open(fixed, asBytes("aad"), key.pkcs8), toBytes("abc"));
    EXPECT_EQ(failure([&] { TeamCrypto::seal(asBytes("abc"), {}, key.spki, 1, "k", Bytes(31, 7)); }),
              "The key or the nonce has the wrong size.");
    EXPECT_EQ(failure([&] { TeamCrypto::seal(asBytes("abc"), {}, key.spki, 1, "k", dek, Bytes(16, 0)); }),
              "The key or the nonce has the wrong size.");

    // Key-only envelopes carry a recording's data key.
    const TeamEnvelope wrapped = TeamCrypto::sealKey(dek, key.spki, 2, "k2");
    EXPECT_EQ(wrapped.iv, std::nullopt);
    EXPECT_EQ(wrapped.ct, std::nullopt);
    EXPECT_EQ(TeamCrypto::openKey(wrapped, key.pkcs8), dek);
    EXPECT_EQ(failure([&] { TeamCrypto::open(wrapped, {}, key.pkcs8); }), "This envelope can't be opened here.");
    EXPECT_NO_THROW(TeamCrypto::sealKey(Bytes(318, 1), key.spki, 2, "k2"));
    EXPECT_EQ(failure([&] { TeamCrypto::sealKey(Bytes(319, 1), key.spki, 2, "k2"); }), "The key could not be sealed.");

    // A key grant hands the organisation's private key to one administrator.
    const Guid admin = Guid::random(), adminKey = *Guid::parse("ABCDEF00-1111-4222-8333-444444444444");
    const auto wrap = TeamCrypto::generateRsaKeyPair();
    const TeamEnvelope grant = TeamCrypto::sealGrant(key.pkcs8, wrap.spki, Org, 5, admin, adminKey);
    EXPECT_EQ(grant.kid, "abcdef00-1111-4222-8333-444444444444");
    EXPECT_EQ(TeamCrypto::openGrant(grant, wrap.pkcs8, Org, 5, admin), key.pkcs8);
    EXPECT_EQ(failure([&] { TeamCrypto::openGrant(grant, wrap.pkcs8, Org, 6, admin); }), wrongPlace);
    EXPECT_EQ(failure([&] { TeamCrypto::sealGrant("%%%", wrap.spki, Org, 5, admin, adminKey); }),
              "The private key can't be read.");

    // Chunks: the nonce follows the index.
    EXPECT_EQ(TeamCrypto::hex(TeamCrypto::chunkNonce(256)), "000000000000000000000100");
    EXPECT_EQ(TeamCrypto::hex(TeamCrypto::chunkNonce(1)), "000000000000000000000001");
    EXPECT_EQ(TeamCrypto::hex(TeamCrypto::chunkNonce((int64_t{1} << 32) + 2)), "000000000000000000000002");
    const Guid recording = Guid::random();
    const Bytes chunk = TeamCrypto::encryptChunk(dek, Org, recording, 4, asBytes("lines"));
    EXPECT_EQ(TeamCrypto::decryptChunk(dek, Org, recording, 4, chunk), toBytes("lines"));
    EXPECT_EQ(failure([&] { TeamCrypto::decryptChunk(dek, Org, recording, 5, chunk); }), wrongPlace);
    EXPECT_EQ(failure([&] { TeamCrypto::aesGcmDecrypt(Bytes(3), nonce, Bytes(15), {}); }), "The ciphertext is too short.");
    EXPECT_EQ(failure([&] { TeamCrypto::aesGcmDecrypt(Bytes(3), nonce, Bytes(16), {}); }),
              "The key or the nonce has the wrong size.");
    EXPECT_EQ(failure([&] { TeamCrypto::aesGcmEncrypt(dek, Bytes(11), {}, {}); }), "The key or the nonce has the wrong size.");
}

TEST(TeamCrypto, OnlyRsa3072KeysInTheirStandardEncodingsAreRead)
{
    const auto& key = auditKey();
    const std::string notRsa3072 = "The organisation's key is not RSA 3072.";
    for (const char* bits : {"2048", "4096"}) {
        SCOPED_TRACE(bits);
        const std::string other = opensslPublicKey(std::string("-algorithm RSA -pkeyopt rsa_keygen_bits:") + bits);
        EXPECT_EQ(failure([&] { TeamCrypto::sealEvent("{}", Org, Event, "a", other, 1, "k"); }), notRsa3072);
        EXPECT_EQ(failure([&] { TeamCrypto::sealKey(Bytes(32), other, 1, "k"); }), notRsa3072);
    }
    const std::string unreadable = "The public key can't be read.";
    const std::string withBreak = key.spki.substr(0, 64) + "\n" + key.spki.substr(64);
    for (const std::string& text : {std::string("not base64"), withBreak, key.spki.substr(0, key.spki.size() - 4),
                                    opensslPublicKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256")}) {
        EXPECT_EQ(failure([&] { TeamCrypto::publicKey(text); }), unreadable);
    }
    EXPECT_EQ(failure([&] { TeamCrypto::privateKey("AAAA"); }), "The private key can't be read.");
    EXPECT_EQ(failure([&] { TeamCrypto::fingerprint("not base64"); }), unreadable);
    EXPECT_EQ(TeamCrypto::fingerprint(key.spki),
              platform::Crypto::hexLower(platform::Crypto::sha256(*TeamCrypto::fromBase64(key.spki))));
    EXPECT_EQ(TeamCrypto::fingerprint(key.spki), adminKeyFingerprint(key.spki));

    struct Hex { const char* text; std::optional<std::string> bytes; };
    const Hex hexes[] = {{"", ""}, {"00ff", std::string("\x00\xff", 2)}, {"0G", std::nullopt},
                         {"abc", std::nullopt}, {"AbCd", "\xab\xcd"}, {"+1", std::nullopt}};
    for (const auto& c : hexes) {
        SCOPED_TRACE(c.text);
        const auto bytes = TeamCrypto::fromHex(c.text);
        EXPECT_EQ(bytes ? std::optional(toString(*bytes)) : std::nullopt, c.bytes);
    }
    EXPECT_EQ(TeamCrypto::hex(Bytes{0x00, 0xff}), "00ff");
}

TEST(TeamCrypto, SignaturesAreRawP256)
{
    const auto pair = TeamCrypto::generateSignKeyPair();
    const std::string text = TeamCrypto::wipeSignedString("i", "o", "u", "d", "wipe_org_vault", "t", "n\nx");
    EXPECT_EQ(text, "ostrel-cmd-v1\ni\no\nu\nd\nwipe_org_vault\nt\nn\nx");
    const std::string signature = TeamCrypto::sign(pair.pkcs8, text);
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_TRUE(TeamCrypto::verifySignature(pair.spki, text, signature));
    EXPECT_FALSE(TeamCrypto::verifySignature(pair.spki, text + "x", signature));
    EXPECT_FALSE(TeamCrypto::verifySignature(TeamCrypto::generateSignKeyPair().spki, text, signature));
    EXPECT_FALSE(TeamCrypto::verifySignature(opensslPublicKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-384"), text,
                                             signature));
    EXPECT_FALSE(TeamCrypto::verifySignature(auditKey().spki, text, signature));
    EXPECT_FALSE(TeamCrypto::verifySignature(pair.spki, text, signature.substr(0, 84)));
    EXPECT_EQ(failure([&] { TeamCrypto::sign("AAAA", text); }), "The signing key can't be read.");
    EXPECT_EQ(failure([&] { TeamCrypto::sign(auditKey().pkcs8, text); }), "The signing key can't be read.");

    // Python signs and verifies the same form; a DER signature is refused.
    core::testing::PythonCrypto py;
    const auto [spki, pkcs8] = lines(py.run("p256-pair", {}));
    EXPECT_TRUE(TeamCrypto::verifySignature(spki, text, py.run("sign", {py.file(pkcs8), py.file(text)})));
    const std::string der = py.run("sign-der", {py.file(pkcs8), py.file(text)});
    EXPECT_FALSE(TeamCrypto::verifySignature(spki, text, der));
    EXPECT_EQ(py.run("verify", {py.file(pair.spki), py.file(text), py.file(signature)}), "ok");
}

TEST(TeamCrypto, GunzipIsBoundedAndReadsOneMember)
{
    const std::string input = std::string(100000, 'a') + "tail";
    const Bytes packed = TeamCrypto::gzip(asBytes(input));
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(packed[0], 0x1f);
    EXPECT_EQ(packed[1], 0x8b);
    EXPECT_EQ(toString(TeamCrypto::gunzip(packed, input.size())), input);
    EXPECT_EQ(failure([&] { TeamCrypto::gunzip(packed, input.size() - 1); }), "Not gzip, or too large.");
    EXPECT_EQ(failure([&] { TeamCrypto::gunzip({}, 10); }), "Not gzip.");
    EXPECT_EQ(toString(TeamCrypto::gunzip(TeamCrypto::gzip({}), 0)), "");
    Bytes two = TeamCrypto::gzip(asBytes("first"));
    const Bytes second = TeamCrypto::gzip(asBytes("second"));
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(toString(TeamCrypto::gunzip(two, 100)), "first");
    const Bytes truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    EXPECT_EQ(failure([&] { TeamCrypto::gunzip(truncated, 1 << 20); }), "Not gzip, or too large.");
    EXPECT_EQ(failure([&] { TeamCrypto::gunzip(asBytes("plain text"), 1 << 20); }), "Not gzip, or too large.");
}

TEST(TeamCrypto, ChainText)
{
    struct Time { const char* text; const char* chain; };
    const Time times[] = {
        {"2024-03-01 12:00:00+02", "2024-03-01T10:00:00.000000"},
        {"2024-03-01T12:00:00.1234567Z", "2024-03-01T12:00:00.123456"},
        {"2024-03-01T12:00:00.5-0130", "2024-03-01T13:30:00.500000"},
        {"2024-03-01T12:00:00+05:45", "2024-03-01T06:15:00.000000"},
        {"2024-13-01T00:00:60", "2025-01-01T00:01:00.000000"},
        {"1969-12-31T23:59:59.25", "1969-12-31T23:59:59.250000"},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TeamCrypto::chainTime(c.text), c.chain);
    }
    for (const char* bad : {"2024-03-01T12:00:00 ", "24-03-01T12:00:00", "2024-03-01T12:00", "2024/03/01T12:00:00",
                            "2024-03-01T12:00:00+5", "2024-03-01T12:00:00Zx"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failure([&] { TeamCrypto::chainTime(bad); }), std::string("Unreadable time: ") + bad);
    }
    EXPECT_EQ(TeamCrypto::chainTime(dateFromSeconds(1709294400.5)), "2024-03-01T12:00:00.500000");
    EXPECT_EQ(TeamCrypto::chainTime(dateFromSeconds(-0.25)), "1969-12-31T23:59:59.750000");

    const auto row = [](const std::string& json) { return JSONValue::parse(json).row(); };
    const std::string bare = R"({"id":"r1","origin":"device","kind":"ai.command","occurredAt":"2024-03-01T12:00:00Z",
                                 "receivedAt":"2024-03-01 12:00:01.5+00","sizeBytes":12,"epoch":2})";
    const std::string emptyHash = TeamCrypto::sha256Hex("");
    EXPECT_EQ(TeamCrypto::chainPreimage(Org, row(bare)),
              "|" + Org.description() + "|r1|device|||2024-03-01T12:00:00.000000|2024-03-01T12:00:01.500000|ai.command|12|2|"
                  + emptyHash + "|");
    const std::string full = R"({"prev":"p","id":"r1","origin":"o","kind":"k","occurredAt":"2024-03-01T12:00:00Z",
        "receivedAt":"2024-03-01T12:00:00Z","sizeBytes":1,"epoch":1,"userId":"u","deviceId":"d","payload":"x",
        "meta":{"b":1,"aa":[true,null,"s"],"a":{"bb":2,"c":"\n"}}})";
    const std::string preimage = TeamCrypto::chainPreimage(Org, row(full));
    EXPECT_EQ(preimage.substr(0, 2), "p|");
    EXPECT_NE(preimage.find("|u|d|"), std::string::npos);
    EXPECT_EQ(preimage.substr(preimage.rfind('|', preimage.rfind('|') - 1) + 1),
              TeamCrypto::sha256Hex("x") + R"(|{"a": {"c": "\n", "bb": 2}, "b": 1, "aa": [true, null, "s"]})");
    EXPECT_EQ(TeamCrypto::chainHash(Org, row(full)), TeamCrypto::sha256Hex(preimage));
    EXPECT_EQ(failure([&] { TeamCrypto::chainPreimage(Org, row(R"({"id":"r","origin":"o","kind":"k",
        "occurredAt":"2024-03-01T12:00:00Z","receivedAt":"2024-03-01T12:00:00Z","sizeBytes":"1","epoch":1})")); }),
              "The row is incomplete.");
    EXPECT_EQ(failure([&] { TeamCrypto::chainPreimage(Org, row(R"({"id":"r","origin":"o","kind":"k",
        "occurredAt":"soon","receivedAt":"2024-03-01T12:00:00Z","sizeBytes":1,"epoch":1})")); }),
              "Unreadable time: soon");
    EXPECT_EQ(TeamCrypto::jsonbString("a\nb\x01/\"\\\t\xc3\xa9"), "\"a\\nb\\u0001/\\\"\\\\\\t\xc3\xa9\"");
    EXPECT_EQ(TeamCrypto::jsonbText(JSONValue::parse("[]")), "[]");
    EXPECT_EQ(TeamCrypto::jsonbText(JSONValue::parse("{}")), "{}");
    EXPECT_EQ(TeamCrypto::jsonbText(JSONValue::parse("[1.50,-0,1E3]")), "[1.50, -0, 1E3]");
}

TEST(TeamCrypto, AnIndependentImplementationOpensOursAndWeOpenIts)
{
    core::testing::PythonCrypto py;
    const auto& key = auditKey();
    const std::string kind = "session.open";
    const std::string payload = "{\"v\":1,\"host\":\"db \xc3\xa9\"}";
    const TeamEnvelope event = TeamCrypto::sealEvent(payload, Org, Event, kind, key.spki, 3, "k3");
    EXPECT_EQ(py.run("open-event", {py.file(key.pkcs8), Org.description(), Event.description(), py.file(kind),
                                    py.file(event.toJson())}),
              payload);
    const Bytes dek = TeamCrypto::secureRandom(32);
    EXPECT_EQ(py.run("open-key", {py.file(key.pkcs8), py.file(TeamCrypto::sealKey(dek, key.spki, 3, "k3").toJson())}),
              TeamCrypto::hex(dek));
    const Guid recording = Guid::random();
    const std::string recorded = "{\"t\":0.1,\"o\":\"ls\"}\n";
    const Bytes chunk = TeamCrypto::encryptChunk(dek, Org, recording, 7, TeamCrypto::gzip(asBytes(recorded)));
    EXPECT_EQ(py.run("open-chunk", {py.file(TeamCrypto::hex(dek)), Org.description(), recording.description(), "7",
                                    py.file(chunk)}),
              recorded);

    // Keys Python made, in the standard encodings, and an envelope Python sealed.
    const auto [spki, pkcs8] = lines(py.run("rsa-pair", {}));
    const std::string sealed = py.run("seal-event", {py.file(spki), Org.description(), Event.description(),
                                                     py.file(kind), py.file(payload)});
    EXPECT_EQ(TeamCrypto::openEvent(sealed, Org, Event, kind, pkcs8), payload);
}
