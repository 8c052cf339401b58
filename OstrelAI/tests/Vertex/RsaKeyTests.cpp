#include "OstrelAI/Vertex/RsaKey.h"

#include "OstrelAI/tests/Support/ServiceAccounts.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;

namespace {

// Each line of a PEM text rejoined with the given break, and each line with `pad` around it.
std::string rewrapped(const std::string& pem, const std::string& lineBreak, const std::string& pad = "")
{
    std::string out;
    std::stringstream lines(pem);
    std::string line;
    while (std::getline(lines, line))
        out += pad + line + pad + lineBreak;
    return out;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(RsaKey, ReadsTheSameKeyFromEveryLayout)
{
    const TestKey& key = testKey(0);
    struct Case { const char* name; std::string pem; };
    const Case cases[] = {
        {"PKCS#8", key.pkcs8Pem},
        {"PKCS#1", key.pkcs1Pem},
        {"CR LF", rewrapped(key.pkcs8Pem, "\r\n")},
        {"bare CR", rewrapped(key.pkcs8Pem, "\r")},
        {"blank lines between", rewrapped(key.pkcs1Pem, "\n\n\n")},
        {"spaces and tabs around lines", rewrapped(key.pkcs8Pem, "\n", " \t ")},
        {"no-break spaces around lines", rewrapped(key.pkcs8Pem, "\n", "\xC2\xA0")},
        {"vertical tab and form feed", rewrapped(key.pkcs8Pem, "\v\f")},
        {"next line", rewrapped(key.pkcs8Pem, "\xC2\x85")},
        {"line and paragraph separators", rewrapped(key.pkcs1Pem, "\xE2\x80\xA8\xE2\x80\xA9")},
        {"text around the block", "Bag Attributes\n" + key.pkcs8Pem + "trailing words\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = RsaKey::privateKey(c.pem);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->pkcs1(), key.pkcs1Der);     // openssl's own PKCS#1 DER of the key
    }
}

TEST(RsaKey, RefusesWhatIsNoPlainRsaKey)
{
    const TestKey& key = testKey(0);
    const std::string otherEnd = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    std::string badChar = key.pkcs8Pem;
    badChar[40] = '*';
    struct Case { const char* name; std::string pem; };
    const Case cases[] = {
        {"escaped line breaks left in the text", replacedAll(key.pkcs8Pem, "\n", "\\n")},
        {"encrypted PKCS#8", key.encryptedPem},
        {"another block's end marker first", otherEnd + key.pkcs8Pem},
        {"no end marker", key.pkcs8Pem.substr(0, key.pkcs8Pem.find("-----END"))},
        {"a character outside Base64", badChar},
        {"Base64 cut short", replacedAll(key.pkcs8Pem, "\n-----END", "A\n-----END")},
        {"a public key", key.publicPem},
        {"nothing between the markers", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"},
        {"the PKCS#1 label on a PKCS#8 body",
         replacedAll(replacedAll(key.pkcs8Pem, "BEGIN PRIVATE", "BEGIN RSA PRIVATE"), "END PRIVATE", "END RSA PRIVATE")},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(RsaKey::privateKey(c.pem));
    }
}

TEST(RsaKey, DerElementHeaders)
{
    using Element = RsaKey::Element;
    struct Case { const char* name; Bytes bytes; size_t position; std::optional<Element> element; };
    const Case cases[] = {
        {"short length", {0x30, 0x02, 0xAA, 0xBB}, 0, Element{0x30, 2, 4}},
        {"at a later position", {0x00, 0x04, 0x00}, 1, Element{0x04, 3, 3}},
        {"one length byte", {0x04, 0x81, 0x01, 0xFF}, 0, Element{0x04, 3, 4}},
        {"four length bytes", {0x04, 0x84, 0, 0, 0, 1, 0xEE}, 0, Element{0x04, 6, 7}},
        {"long form of no bytes", {0x04, 0x80, 0x00}, 0, std::nullopt},
        {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0xEE}, 0, std::nullopt},
        {"length bytes past the end", {0x04, 0x82, 0x01}, 0, std::nullopt},
        {"contents past the end", {0x30, 0x05, 0x00}, 0, std::nullopt},
        {"one byte left", {0x30}, 0, std::nullopt},
        {"position past the end", {0x30, 0x00}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RsaKey::element(c.bytes, c.position), c.element);
    }
    // The walk takes the octet string after a version and an algorithm identifier only.
    EXPECT_EQ(RsaKey::pkcs1FromPkcs8(Bytes{0x30, 0x0A, 0x02, 0x01, 0x00, 0x30, 0x00, 0x04, 0x02, 0xCA, 0xFE, 0x05}),
              (Bytes{0xCA, 0xFE}));
    EXPECT_FALSE(RsaKey::pkcs1FromPkcs8(Bytes{0x30, 0x07, 0x30, 0x00, 0x30, 0x00, 0x04, 0x01, 0x01}));
    EXPECT_FALSE(RsaKey::pkcs1FromPkcs8(Bytes{0x30, 0x05, 0x02, 0x01, 0x00, 0x30, 0x00}));
}
