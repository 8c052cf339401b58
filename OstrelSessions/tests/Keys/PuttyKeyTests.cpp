#include "OstrelSessions/Keys/PuttyKey.h"

#include "KeyFixtures.h"

#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace ostrel;
using namespace ostrel::sessions;
using namespace ostrel::sessions::test;
using testsupport::shellQuote;

namespace ostrel::sessions {
void PrintTo(const PuttyKeyError& error, std::ostream* out)
{
    *out << static_cast<int>(error.kind()) << ": " << error.what();
}
} // namespace ostrel::sessions

namespace {

const std::string Passphrase = "correct horse";

// Keys made once by PuTTYgen for the whole suite, saved unencrypted as version 3.
class PuttyKeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir("ostrel-ppk");
        writeFile(*dir / "pass", Passphrase);
        const std::pair<const char*, const char*> kinds[] = {
            {"ed25519", "-t ed25519"}, {"rsa", "-t rsa -b 2048"},
            {"p256", "-t ecdsa -b 256"}, {"p384", "-t ecdsa -b 384"},
            {"p521", "-t ecdsa -b 521"}, {"dsa", "-t dsa -b 1024"},
        };
        for (const auto& [name, type] : kinds)
            mustRun("puttygen " + std::string(type) + " -C " + shellQuote(std::string(name) + " key: test")
                    + " --new-passphrase /dev/null -o " + path(name) + " 2>&1");
    }
    static void TearDownTestSuite() { delete dir; }

    static std::string path(const std::string& name) { return (*dir / (name + ".ppk")).string(); }
    static std::string text(const std::string& name) { return readFile(path(name)); }

    // The same key saved again with other PPK parameters.
    static std::string resave(const std::string& name, const std::string& pass,
                              const std::string& parameters)
    {
        const std::string out = (*dir / (name + "-resaved.ppk")).string();
        mustRun("puttygen " + path(name) + " -O private -o " + out + " -P --new-passphrase "
                + (pass.empty() ? std::string("/dev/null") : (*dir / "pass").string())
                + " --ppk-param " + parameters + " 2>&1");
        return readFile(out);
    }

    static testsupport::TempDir* dir;
};

testsupport::TempDir* PuttyKeyFiles::dir = nullptr;

// The private section without its two random check values.
Bytes withoutCheck(const OpenSshContainer& key)
{
    return Bytes(key.privateSection.begin() + std::min<size_t>(8, key.privateSection.size()),
                 key.privateSection.end());
}

// ...and without its padding: PuTTYgen pads to 16 bytes where we pad to 8, as OpenSSH does
// for an unencrypted key.
Bytes keysOnly(const OpenSshContainer& key)
{
    Bytes keys = withoutCheck(key);
    const size_t pad = keys.empty() ? 0 : keys.back();
    bool padded = pad > 0 && pad <= 16 && pad <= keys.size();
    for (size_t i = 0; padded && i < pad; ++i)
        padded = keys[keys.size() - pad + i] == i + 1;
    if (padded)
        keys.resize(keys.size() - pad);
    return keys;
}

PuttyKeyError errorOf(const std::string& text, const std::optional<std::string>& passphrase)
{
    try {
        PuttyKey::toOpenSsh(text, passphrase);
    } catch (const PuttyKeyError& error) {
        return error;
    }
    ADD_FAILURE() << "converted";
    return PuttyKeyError::malformed("(converted)");
}

std::string replaceLine(std::string text, const std::string& prefix, const std::string& line)
{
    const size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << prefix;
        return text;
    }
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, line);
}

} // namespace

TEST_F(PuttyKeyFiles, ConvertsLikePuttygenForEveryTypeAndProtection)
{
    struct Variant { const char* name; bool encrypted; const char* parameters; };
    const Variant variants[] = {
        {"v2 plain", false, "version=2"},
        {"v2 aes", true, "version=2"},
        {"v3 plain", false, "version=3"},
        {"v3 argon2id", true, "version=3,kdf=argon2id,memory=8192,passes=2"},
        // Settings libsodium's Argon2 refuses (Argon2i below 3 passes, Argon2d, 2 lanes).
        {"v3 argon2i one pass", true, "version=3,kdf=argon2i,memory=8192,passes=1"},
        {"v3 argon2d two lanes", true, "version=3,kdf=argon2d,memory=1024,passes=1,parallelism=2"},
    };
    for (const std::string name : {"ed25519", "rsa", "p256", "p384", "p521"}) {
        const std::string expectedFile = (*dir / (name + ".openssh")).string();
        mustRun("puttygen " + path(name) + " -O private-openssh-new -o " + expectedFile + " 2>&1");
        const OpenSshContainer expected = parseOpenSsh(pemBody(readFile(expectedFile)));
        const std::string publicLine =
            mustRun("puttygen " + path(name) + " -O public-openssh -o /dev/stdout");
        for (const Variant& variant : variants) {
            SCOPED_TRACE(name + " " + variant.name);
            const std::string ppk =
                resave(name, variant.encrypted ? Passphrase : "", variant.parameters);
            EXPECT_EQ(PuttyKey::isEncrypted(ppk), variant.encrypted);
            EXPECT_EQ(PuttyKey::comment(ppk), name + " key: test");
            const std::string converted =
                PuttyKey::toOpenSsh(ppk, variant.encrypted ? std::optional(Passphrase) : std::nullopt);
            const OpenSshContainer key = parseOpenSsh(pemBody(converted));
            EXPECT_EQ(key.publicKey, expected.publicKey);
            EXPECT_EQ(keysOnly(key), keysOnly(expected));

            const auto keyFile = *dir / "converted";
            writeFile(keyFile, converted);
            EXPECT_EQ(publicKeyWithoutComment(mustRun("ssh-keygen -y -f " + keyFile.string())),
                      publicKeyWithoutComment(publicLine));
        }
    }
}

TEST_F(PuttyKeyFiles, ConvertedTextHasTheOpenSshShape)
{
    const std::string first = PuttyKey::toOpenSsh(text("p521"), std::nullopt);
    const std::string second = PuttyKey::toOpenSsh(text("p521"), "ignored for a plain key");
    ASSERT_TRUE(first.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    ASSERT_TRUE(first.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    std::vector<std::string> lines;
    std::istringstream in(first);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GT(lines.size(), 3u);
    for (size_t i = 1; i + 2 < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), 70u) << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 70u);

    const OpenSshContainer key = parseOpenSsh(pemBody(first));
    EXPECT_EQ(key.cipher, "none");
    EXPECT_EQ(key.kdf, "none");
    EXPECT_TRUE(key.kdfOptions.empty());
    EXPECT_EQ(key.keyCount, 1u);
    const Bytes& section = key.privateSection;
    ASSERT_GE(section.size(), 16u);
    EXPECT_EQ(section.size() % 8, 0u);
    EXPECT_TRUE(std::equal(section.begin(), section.begin() + 4, section.begin() + 4));
    // Padding: 1, 2, 3... after the comment string, which ends the keys.
    const std::string comment = "p521 key: test";
    const auto end = std::search(section.begin(), section.end(), comment.begin(), comment.end());
    ASSERT_NE(end, section.end());
    uint8_t expectedPad = 1;
    for (auto it = end + static_cast<long>(comment.size()); it != section.end(); ++it)
        EXPECT_EQ(*it, expectedPad++);

    const OpenSshContainer other = parseOpenSsh(pemBody(second));
    EXPECT_NE(Bytes(section.begin(), section.begin() + 4),
              Bytes(other.privateSection.begin(), other.privateSection.begin() + 4));
    EXPECT_EQ(withoutCheck(key), withoutCheck(other));
    EXPECT_EQ(key.publicKey, other.publicKey);
}

TEST_F(PuttyKeyFiles, LineEndsAndBlankLinesDoNotMatter)
{
    const std::string lf = text("ed25519");
    const Bytes expected = withoutCheck(parseOpenSsh(pemBody(PuttyKey::toOpenSsh(lf, {}))));
    const std::string variants[] = {
        std::regex_replace(lf, std::regex("\n"), "\r\n"),
        std::regex_replace(lf, std::regex("\n"), "\r"),
        std::regex_replace(lf, std::regex("\n"), "\n\n\r\n"),
        "\n\n" + lf,
    };
    for (const std::string& variant : variants) {
        EXPECT_TRUE(PuttyKey::isPuttyKey(variant));
        EXPECT_EQ(withoutCheck(parseOpenSsh(pemBody(PuttyKey::toOpenSsh(variant, {})))), expected);
    }
}

TEST_F(PuttyKeyFiles, PassphraseHandling)
{
    const std::string encrypted = resave("ed25519", Passphrase, "version=3,memory=8192,passes=1");
    EXPECT_EQ(errorOf(encrypted, std::nullopt), PuttyKeyError::needsPassphrase());
    EXPECT_EQ(errorOf(encrypted, ""), PuttyKeyError::needsPassphrase());
    EXPECT_EQ(errorOf(encrypted, "wrong"), PuttyKeyError::wrongPassphrase());
    // No passphrase is asked for before the derivation settings are looked at.
    const std::string broken = replaceLine(encrypted, "Key-Derivation", "Key-Derivation: Scrypt");
    EXPECT_EQ(errorOf(broken, std::nullopt), PuttyKeyError::needsPassphrase());

    const std::string version2 = resave("rsa", Passphrase, "version=2");
    EXPECT_EQ(errorOf(version2, "wrong"), PuttyKeyError::wrongPassphrase());
    EXPECT_EQ(PuttyKeyError::wrongPassphrase().errorDescription(),
              "The passphrase is wrong, or the key file is damaged.");
}

TEST_F(PuttyKeyFiles, RefusesDamagedAndUnusualFiles)
{
    const std::string plain = text("ed25519");
    const std::string encrypted = resave("ed25519", Passphrase, "version=3,memory=8192,passes=1");
    std::string changedMac = plain;
    const size_t macAt = changedMac.find("Private-MAC: ") + 13;
    changedMac[macAt] = changedMac[macAt] == '0' ? '1' : '0';
    const std::string unusual = "This PuTTY key uses unusual passphrase settings (parallelism ";
    struct Case { const char* name; std::string text; std::string description; };
    const Case cases[] = {
        {"no header", "Comment: x\n", "The PuTTY key file is damaged: it doesn't start with the PuTTY key header."},
        {"empty", "\n\r\n", "The PuTTY key file is damaged: it doesn't start with the PuTTY key header."},
        {"header without colon", "PuTTY-User-Key-File-3 ssh-ed25519\n",
         "The PuTTY key file is damaged: the header line is not understood."},
        {"header letters", "PuTTY-User-Key-File-x3: ssh-ed25519\n",
         "The PuTTY key file is damaged: the header line is not understood."},
        {"version 1", "PuTTY-User-Key-File-1: ssh-rsa\n",
         "This PuTTY key is in the very old version 1 format. Open it in PuTTYgen and save it again to update it."},
        {"version 4", "PuTTY-User-Key-File-4: ssh-rsa\n",
         "This PuTTY key is in a newer format (version 4) than this Ostrel understands."},
        {"version 0", "PuTTY-User-Key-File-0: ssh-rsa\n",
         "This PuTTY key is in a newer format (version 0) than this Ostrel understands."},
        {"line without name", replaceLine(plain, "Comment", "Comment without colon"),
         "The PuTTY key file is damaged: a line has no name."},
        {"huge count", replaceLine(plain, "Public-Lines", "Public-Lines: 100000"),
         "The PuTTY key file is damaged: the Public-Lines count doesn't match the file."},
        {"count past the end", replaceLine(plain, "Private-Lines", "Private-Lines: 3"),
         "The PuTTY key file is damaged: the Private-Lines count doesn't match the file."},
        {"bad base64", replaceLine(plain, "Private-Lines", "Private-Lines: 1\n*notbase64*"),
         "The PuTTY key file is damaged: the key data is not valid base64."},
        {"old integrity check", replaceLine(plain, "Private-MAC", "Private-Hash: 00"),
         "This PuTTY key uses an old integrity check. Open it in PuTTYgen and save it again to update it."},
        {"integrity code not hex", replaceLine(plain, "Private-MAC", "Private-MAC: xyz"),
         "The PuTTY key file is damaged: its integrity check is missing."},
        {"other cipher", replaceLine(plain, "Encryption", "Encryption: aes128-ctr"),
         "This PuTTY key is protected with 'aes128-ctr', which this Ostrel doesn't understand."},
        {"changed integrity code", changedMac, ""},
        {"unknown derivation", replaceLine(encrypted, "Key-Derivation", "Key-Derivation: Scrypt"),
         "This PuTTY key protects its passphrase with Scrypt, which this Ostrel can't do. In PuTTYgen choose Argon2id under Key, Parameters for saving key files, and save it again."},
        {"salt missing", replaceLine(encrypted, "Argon2-Salt", "Argon2-Pepper: 00"),
         "The PuTTY key file is damaged: the passphrase settings are missing."},
        {"no lanes", replaceLine(encrypted, "Argon2-Parallelism", "Argon2-Parallelism: 0"),
         unusual + "0, salt of 16 bytes). Save it again in PuTTYgen with the default settings."},
        {"short salt", replaceLine(encrypted, "Argon2-Salt", "Argon2-Salt: 0102"),
         unusual + "1, salt of 2 bytes). Save it again in PuTTYgen with the default settings."},
        {"no passes", replaceLine(encrypted, "Argon2-Passes", "Argon2-Passes: 0"),
         "The PuTTY key file is damaged: the passphrase settings are out of range."},
        {"DSA", text("dsa"),
         "This is a DSA key. DSA is no longer accepted by SSH servers or by this app; make a new Ed25519 or RSA key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PuttyKeyError error = errorOf(c.text, Passphrase);
        if (std::string(c.name) == "changed integrity code") {
            EXPECT_EQ(error, PuttyKeyError::malformed(
                                 "its integrity check doesn't match, so it was changed after it was saved"));
            continue;
        }
        EXPECT_EQ(error.errorDescription(), c.description);
    }
}

TEST_F(PuttyKeyFiles, FieldSplittingKeepsTheCommentWhole)
{
    // The comment holds ": " itself; a colon without a space still splits a line.
    EXPECT_EQ(PuttyKey::comment(text("rsa")), "rsa key: test");
    const std::string tight = replaceLine(text("rsa"), "Encryption", "Encryption:none");
    EXPECT_EQ(PuttyKey::File(tight).encryption, "none");
    // A line splits at its first ": " when it has one, else at its first ":".
    EXPECT_EQ(PuttyKey::comment(replaceLine(text("rsa"), "Comment", "Comment:a:b")), "a:b");
    EXPECT_EQ(PuttyKey::comment(replaceLine(text("rsa"), "Comment", "Comment:a: b")), "");
    EXPECT_FALSE(PuttyKey::comment("not a key"));
    EXPECT_FALSE(PuttyKey::isEncrypted("PuTTY-User-Key-File-3: ssh-rsa\n"));
    EXPECT_FALSE(PuttyKey::isPuttyKey("-----BEGIN OPENSSH PRIVATE KEY-----"));
}

TEST(PuttyKey, Ed25519SeedStoredShortOrWithASignByte)
{
    Bytes seed = platform::Crypto::randomBytes(32);
    seed[0] = seed[0] == 0 ? 1 : seed[0];
    seed[30] = 0;
    seed[31] = 0;
    const Bytes publicKey = PuttyKey::ed25519Public(seed).value();
    Bytes publicBlob;
    PuttyKey::putString(publicBlob, asBytes("ssh-ed25519"));
    PuttyKey::putString(publicBlob, publicKey);

    const Bytes shortValue(seed.begin(), seed.begin() + 30);
    Bytes signedValue = {0};
    signedValue.insert(signedValue.end(), seed.begin(), seed.end());
    for (const Bytes& value : {shortValue, signedValue, seed}) {
        Bytes privateBlob;
        PuttyKey::putString(privateBlob, value);
        const OpenSshContainer key = parseOpenSsh(
            PuttyKey::opensshBody("ssh-ed25519", publicBlob, privateBlob, "c"));
        Bytes secret = seed;
        secret.insert(secret.end(), publicKey.begin(), publicKey.end());
        // The OpenSSH private section's key: three strings of RFC 4251, section 5, each a
        // big-endian 32-bit length and its bytes, written out here rather than by the code
        // under test: "ssh-ed25519" (11 bytes), the 32-byte public key, the 64-byte secret.
        Bytes expected = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
        expected.insert(expected.end(), publicKey.begin(), publicKey.end());
        expected.insert(expected.end(), {0, 0, 0, 64});
        expected.insert(expected.end(), secret.begin(), secret.end());
        EXPECT_TRUE(std::search(key.privateSection.begin(), key.privateSection.end(),
                                expected.begin(), expected.end()) != key.privateSection.end());
    }

    Bytes otherBlob;
    PuttyKey::putString(otherBlob, platform::Crypto::randomBytes(32));
    EXPECT_EQ(([&] {
                  try {
                      PuttyKey::opensshBody("ssh-ed25519", publicBlob, otherBlob, "");
                  } catch (const PuttyKeyError& e) {
                      return e.payload();
                  }
                  return std::string();
              }()),
              "the Ed25519 private and public parts don't belong together");
}

TEST(PuttyKey, ConversionFaultsOfTheKeyNumbers)
{
    const auto fault = [](std::string_view type, const Bytes& pub, const Bytes& priv) {
        try {
            PuttyKey::opensshBody(type, pub, priv, "");
        } catch (const PuttyKeyError& error) {
            return error.errorDescription();
        }
        return std::string("(converted)");
    };
    const auto blob = [](std::initializer_list<std::string_view> strings) {
        Bytes out;
        for (std::string_view s : strings)
            PuttyKey::putString(out, asBytes(s));
        return out;
    };
    const std::string damaged = "The PuTTY key file is damaged: ";
    EXPECT_EQ(fault("ssh-rsa", blob({"ssh-ed25519"}), {}),
              damaged + "the public key doesn't match the key type.");
    EXPECT_EQ(fault("ssh-rsa", {}, {}), damaged + "the public key doesn't match the key type.");
    EXPECT_EQ(fault("ssh-rsa", blob({"ssh-rsa", "e", "n"}), blob({"d", "p", "q"})),
              damaged + "the RSA numbers are incomplete.");
    EXPECT_EQ(fault("ssh-ed25519", blob({"ssh-ed25519", "short"}), blob({"x"})),
              damaged + "the Ed25519 key is incomplete.");
    EXPECT_EQ(fault("ecdsa-sha2-nistp256", blob({"ecdsa-sha2-nistp256", "nistp256"}), blob({"d"})),
              damaged + "the ECDSA key is incomplete.");
    EXPECT_EQ(fault("ssh-foo", blob({"ssh-foo"}), {}),
              "This PuTTY key is of type 'ssh-foo', which this Ostrel can't use.");
}

TEST(PuttyKey, SmallPieces)
{
    EXPECT_EQ(PuttyKey::hex(" 0aFf\t"), (Bytes{0x0a, 0xff}));
    EXPECT_EQ(PuttyKey::hex(""), Bytes{});
    EXPECT_FALSE(PuttyKey::hex("abc"));
    EXPECT_FALSE(PuttyKey::hex("zz"));

    const Bytes data = {0, 0, 0, 5, 'a', 'b'};
    PuttyKey::Reader reader(data);
    EXPECT_FALSE(reader.string());
    const Bytes two = {0, 0, 0, 1, 'x', 0, 0, 0};
    PuttyKey::Reader second(two);
    EXPECT_EQ(second.string(), Bytes{'x'});
    EXPECT_FALSE(second.string());

    const Bytes key(32, 1), iv(16, 2);
    for (const Bytes& bad : {Bytes{}, Bytes(15, 0), Bytes(17, 0)}) {
        try {
            PuttyKey::aesCbcDecrypt(bad, key, iv);
            ADD_FAILURE();
        } catch (const PuttyKeyError& error) {
            EXPECT_EQ(error.payload(), "the encrypted part has the wrong length");
        }
    }
    EXPECT_THROW(PuttyKey::aesCbcDecrypt(Bytes(16, 0), Bytes(16, 0), iv), PuttyKeyError);
    EXPECT_EQ(PuttyKey::aesCbcDecrypt(Bytes(32, 0), key, iv).size(), 32u);
    EXPECT_FALSE(PuttyKey::ed25519Public(Bytes(31, 0)));
}
