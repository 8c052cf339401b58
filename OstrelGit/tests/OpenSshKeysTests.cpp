#include "OstrelGit/OpenSshKeys.h"

#include "OstrelPlatform/Crypto.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::git;
using ostrel::testsupport::runCommand;
using ostrel::testsupport::shellQuote;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Our container bytes of the armoured text (every line but the armour).
Bytes containerOf(const std::string& pem)
{
    std::string body;
    for (const auto& line : lines(pem))
        if (line.rfind("-----", 0) != 0)
            body += line;
    return *platform::Crypto::fromBase64(body);
}

std::string armoured(ByteView container)
{
    const std::string body = platform::Crypto::base64(container);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t at = 0; at < body.size(); at += 70)
        text += body.substr(at, 70) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

} // namespace

TEST(OpenSshKeys, GeneratedKeysHaveTheContainerLayout)
{
    const SshKeyPair pair = OpenSshKeys::generate("");
    const auto key = OpenSshKeys::parse(pair.privateKeyPem);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->publicKeyLine(), pair.publicKeyLine);
    EXPECT_EQ(key->fingerprint(), pair.fingerprint);
    EXPECT_EQ(pair.fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_EQ(pair.fingerprint.size(), 7u + 43u);
    EXPECT_EQ(pair.publicKeyLine.find(' ', 12), std::string::npos);   // empty comment: no trailing blank

    const Bytes blob = key->blob();
    ASSERT_EQ(blob.size(), 51u);
    EXPECT_EQ(toString(ByteView(blob).subspan(0, 15)), std::string("\0\0\0\x0bssh-ed25519", 15));

    // An empty comment: a 136-byte private section, a 234-byte container, 312 base64 characters.
    const auto text = lines(pair.privateKeyPem);
    ASSERT_EQ(text.size(), 7u);
    EXPECT_EQ(text.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(text.back(), "-----END OPENSSH PRIVATE KEY-----");
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(text[i].size(), 70u);
    EXPECT_EQ(text[5].size(), 32u);
    EXPECT_EQ(pair.privateKeyPem.back(), '\n');
    const Bytes container = containerOf(pair.privateKeyPem);
    EXPECT_EQ(container.size(), 234u);
    OpenSshKeys::Reader reader{container};
    ASSERT_TRUE(reader.readMagic(OpenSshKeys::magic));
    for (int i = 0; i < 3; ++i)
        reader.readBytes();
    EXPECT_EQ(reader.readUInt32(), 1u);
    reader.readBytes();
    const Bytes section = reader.readBytes();
    ASSERT_EQ(section.size(), 136u);
    OpenSshKeys::Reader inner{section};
    const uint32_t check = inner.readUInt32();
    EXPECT_EQ(inner.readUInt32(), check);
    EXPECT_LT(check, 0x7FFFFFFFu);
    EXPECT_EQ(Bytes(section.end() - 5, section.end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(OpenSshKeys, CommentsAreCleaned)
{
    EXPECT_TRUE(OpenSshKeys::parse(OpenSshKeys::generate("  dev\r\nlaptop\t").privateKeyPem)->comment == "dev  laptop");
    const auto blank = OpenSshKeys::generate("   ");
    EXPECT_EQ(OpenSshKeys::parse(blank.privateKeyPem)->comment, "");
    EXPECT_EQ(std::count(blank.publicKeyLine.begin(), blank.publicKeyLine.end(), ' '), 1);
    EXPECT_TRUE(OpenSshKeys::generate("work").publicKeyLine.ends_with(" work"));
}

// OpenSSH itself reads what we write: the public half and the fingerprint agree.
TEST(OpenSshKeys, SshKeygenReadsGeneratedKeys)
{
    testsupport::TempDir dir;
    const SshKeyPair pair = OpenSshKeys::generate("made here");
    writeFile(dir / "id", pair.privateKeyPem);
    const auto publicHalf = runCommand("ssh-keygen -y -f " + shellQuote((dir / "id").string()));
    ASSERT_EQ(publicHalf.exitCode, 0);
    EXPECT_EQ(publicHalf.output.substr(0, publicHalf.output.find(' ', 12)),
              pair.publicKeyLine.substr(0, pair.publicKeyLine.find(' ', 12)));
    const auto print = runCommand("ssh-keygen -l -f " + shellQuote((dir / "id").string()));
    ASSERT_EQ(print.exitCode, 0);
    EXPECT_NE(print.output.find(pair.fingerprint), std::string::npos) << print.output;
}

// Keys made by ssh-keygen: only an unencrypted Ed25519 key is taken.
TEST(OpenSshKeys, ImportsOnlyPlainEd25519Keys)
{
    testsupport::TempDir dir;
    auto make = [&](const std::string& name, const std::string& options) {
        const auto path = (dir / name).string();
        const auto made = runCommand("ssh-keygen -q -C imported " + options + " -f " + shellQuote(path) + " >/dev/null");
        EXPECT_EQ(made.exitCode, 0) << name;
        return readFile(path);
    };
    const std::string plain = make("ed", "-t ed25519 -N ''");
    const auto key = OpenSshKeys::parse(plain);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->comment, "imported");
    const std::string publicLine = readFile(dir / "ed.pub");
    EXPECT_EQ(key->publicKeyLine() + "\n", publicLine);

    std::string crlf;
    for (char c : plain)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string bare;
    for (const auto& line : lines(plain))
        if (line.rfind("-----", 0) != 0)
            bare += line + "\n";
    std::string blanks;
    for (const auto& line : lines(plain))
        blanks += line + (line.rfind("-----", 0) == 0 ? "" : " ") + "\n";
    const std::string truncated = armoured(ByteView(containerOf(plain)).subspan(0, 150));

    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"Windows line endings", crlf, true},
        {"no armour lines", bare, true},
        {"blanks at line ends", blanks, false},
        {"encrypted", make("enc", "-t ed25519 -N 'secret words'"), false},
        {"RSA", make("rsa", "-t rsa -b 2048 -N ''"), false},
        {"ECDSA", make("ecdsa", "-t ecdsa -N ''"), false},
        {"truncated", truncated, false},
        {"not base64", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot*base64\n-----END OPENSSH PRIVATE KEY-----\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = OpenSshKeys::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (parsed) {
            EXPECT_EQ(*parsed, *key);
        }
    }
}

// Containers we build by hand for the cases ssh-keygen never writes.
TEST(OpenSshKeys, RefusesMalformedContainers)
{
    const auto key = *OpenSshKeys::parse(OpenSshKeys::generate("x").privateKeyPem);
    auto container = [&](uint32_t count, uint32_t check2, ByteView secret) {
        OpenSshKeys::Writer section;
        section.writeUInt32(7);
        section.writeUInt32(check2);
        section.writeString("ssh-ed25519");
        section.writeBytes(key.publicKey);
        section.writeBytes(secret);
        section.writeString("x");
        while (section.bytes.size() % 8)
            section.writeByte(1);
        OpenSshKeys::Writer outer;
        outer.writeRaw(OpenSshKeys::magic);
        outer.writeString("none");
        outer.writeString("none");
        outer.writeString("");
        outer.writeUInt32(count);
        for (uint32_t i = 0; i < count; ++i)
            outer.writeBytes(key.blob());
        outer.writeBytes(section.bytes);
        return armoured(outer.bytes);
    };
    Bytes otherHalf = key.secretKey;
    otherHalf.back() ^= 1;
    EXPECT_TRUE(OpenSshKeys::parse(container(1, 7, key.secretKey)));
    EXPECT_FALSE(OpenSshKeys::parse(container(2, 7, key.secretKey)));   // two keys
    EXPECT_FALSE(OpenSshKeys::parse(container(1, 8, key.secretKey)));   // checks differ
    EXPECT_FALSE(OpenSshKeys::parse(container(1, 7, otherHalf)));       // secret not ending in the public key
    EXPECT_FALSE(OpenSshKeys::parse(container(1, 7, ByteView(key.secretKey).subspan(0, 32))));
}

TEST(OpenSshKeys, ReaderErrors)
{
    const Bytes data{0, 0, 0, 9, 'a'};
    OpenSshKeys::Reader reader{data};
    try {
        reader.readBytes();
        FAIL();
    } catch (const OpenSshKeys::WireError& e) {
        EXPECT_STREQ(e.what(), "A length is larger than the data.");
    }
    OpenSshKeys::Reader shortReader{ByteView(data).subspan(0, 3)};
    EXPECT_THROW(shortReader.readUInt32(), OpenSshKeys::WireError);
    EXPECT_FALSE(shortReader.readMagic(OpenSshKeys::magic));
    EXPECT_EQ(shortReader.at, 0u);
}
