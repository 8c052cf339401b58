#include "OstrelSessions/Keys/SshKeyLoader.h"

#include "KeyFixtures.h"

#include "OstrelSessions/Keys/BcryptPbkdf.h"
#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Keys/PuttyKey.h"
#include "OstrelSessions/Ssh/LibSsh2.h"
#include "OstrelSessions/Ssh/SshErrors.h"

#include "OstrelPlatform/Crypto.h"

#include "testsupport/Fifo.h"
#include "testsupport/InetdSshd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh2.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace ostrel;
using namespace ostrel::sessions;
using namespace ostrel::sessions::test;

using namespace std::chrono_literals;

namespace {

const std::string Passphrase = "open sesame";
const std::string NeedsPassphrase = "The private key is encrypted and needs a passphrase.";
const std::string WrongPassphrase = "Cannot load the private key. The passphrase is wrong, or the key file is damaged.";
const std::string OpenedButDamaged = "Cannot load the private key. The passphrase is right, but the key file is damaged.";

struct KeyFile {
    const char* name;
    const char* command;    // makes the key at $K; $P is the passphrase
    bool encrypted;
};

// Keys in every form the loader reads, made by ssh-keygen and openssl.
const KeyFile KeyFiles[] = {
    {"ed25519", "ssh-keygen -q -t ed25519 -N '' -f $K", false},
    {"ed25519 encrypted", "ssh-keygen -q -t ed25519 -a 4 -N \"$P\" -f $K", true},
    {"ed25519 aes128-cbc", "ssh-keygen -q -t ed25519 -a 2 -Z aes128-cbc -N \"$P\" -f $K", true},
    {"ed25519 aes128-ctr", "ssh-keygen -q -t ed25519 -a 2 -Z aes128-ctr -N \"$P\" -f $K", true},
    {"rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f $K", false},
    {"rsa encrypted", "ssh-keygen -q -t rsa -b 2048 -a 2 -Z aes192-ctr -N \"$P\" -f $K", true},
    {"rsa pem", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f $K", false},
    {"rsa pem encrypted", "ssh-keygen -q -t rsa -b 2048 -m PEM -N \"$P\" -f $K", true},
    {"rsa pkcs8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $K", false},
    {"rsa pkcs8 encrypted", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N \"$P\" -f $K", true},
    {"p256", "ssh-keygen -q -t ecdsa -b 256 -N '' -f $K", false},
    {"p384 encrypted", "ssh-keygen -q -t ecdsa -b 384 -a 2 -N \"$P\" -f $K", true},
    {"p521 pem encrypted", "ssh-keygen -q -t ecdsa -b 521 -m PEM -N \"$P\" -f $K", true},
    {"p256 sec1", "openssl ecparam -name prime256v1 -genkey -noout -out $K", false},
    {"ed25519 pkcs8", "openssl genpkey -algorithm ed25519 -out $K", false},
    {"ed25519 pkcs8 encrypted",
     "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass \"pass:$P\" -out $K", true},
};

class SshKeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir("ostrel-keys");
        for (const KeyFile& key : KeyFiles) {
            setenv("K", path(key.name).c_str(), 1);
            setenv("P", Passphrase.c_str(), 1);
            mustRun(std::string(key.command) + " 2>&1");
        }
        unsetenv("K");
        unsetenv("P");
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string path(const std::string& name)
    {
        std::string file = name;
        std::replace(file.begin(), file.end(), ' ', '-');
        return (*dir / file).string();
    }
    static std::string text(const std::string& name) { return readFile(path(name)); }
    static testsupport::TempDir* dir;
};

testsupport::TempDir* SshKeyFiles::dir = nullptr;

std::string failure(const SshPrivateKey& key, bool blob = false)
{
    try {
        if (blob)
            SshKeyLoader::publicKeyBlob(key);
        else
            SshKeyLoader::load(key);
    } catch (const SshConnectError& error) {
        EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
        return error.what();
    }
    return "(loaded)";
}

std::string openSshLine(const PublicKeyBlob& key)
{
    return key.type + " " + platform::Crypto::base64(key.blob);
}

// OpenSSH's ssh-keygen does not read PKCS#8 Ed25519 keys; openssl gives the public key
// (the last 32 bytes of its DER form), which the SSH wire form wraps.
std::string opensslEd25519Line(const std::string& path, const std::string& pass)
{
    const std::string raw = mustRun("openssl pkey -in " + path + " -passin "
                                    + testsupport::shellQuote("pass:" + pass)
                                    + " -pubout -outform DER | tail -c 32 | base64 -w0");
    Bytes blob;
    PuttyKey::putString(blob, asBytes("ssh-ed25519"));
    PuttyKey::putString(blob, platform::Crypto::fromBase64(raw).value_or(Bytes{}));
    return "ssh-ed25519 " + platform::Crypto::base64(blob);
}

} // namespace

TEST_F(SshKeyFiles, PublicKeyMatchesSshKeygenForEveryForm)
{
    for (const KeyFile& file : KeyFiles) {
        SCOPED_TRACE(file.name);
        const std::string pass = file.encrypted ? Passphrase : "";
        const std::string expected = std::string(file.name).starts_with("ed25519 pkcs8")
            ? opensslEd25519Line(path(file.name), pass)
            : publicKeyWithoutComment(mustRun("ssh-keygen -y -P " + testsupport::shellQuote(pass)
                                              + " -f " + path(file.name)));

        const SshPrivateKey byPath{.keyPath = path(file.name),
                                   .passphrase = file.encrypted ? std::optional(Passphrase) : std::nullopt};
        EXPECT_EQ(SshKeyLoader::isEncrypted(text(file.name)), file.encrypted);
        EXPECT_EQ(openSshLine(SshKeyLoader::publicKeyBlob(byPath)), expected);
        const SshPrivateKey inline_{.keyText = text(file.name), .passphrase = byPath.passphrase};
        EXPECT_NO_THROW(SshKeyLoader::validate(inline_));

        const SshKeyLoader::Loaded loaded = SshKeyLoader::load(byPath);
        EXPECT_EQ(loaded.passphrase, byPath.passphrase);
        EXPECT_FALSE(loaded.certificateData);
        if (!file.encrypted)
            continue;
        EXPECT_EQ(failure(SshPrivateKey{.keyPath = path(file.name)}), NeedsPassphrase);
        EXPECT_EQ(failure(SshPrivateKey{.keyPath = path(file.name), .passphrase = ""}), NeedsPassphrase);
        const std::string wrong = failure(
            SshPrivateKey{.keyPath = path(file.name), .passphrase = "not it"}, true);
        EXPECT_EQ(wrong, WrongPassphrase);
    }
}

TEST_F(SshKeyFiles, NormalisesTheTextItHandsOn)
{
    std::string crlf;
    for (char c : text("rsa pem"))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const SshKeyLoader::Loaded loaded =
        SshKeyLoader::load(SshPrivateKey{.keyText = "\r\n\n  " + crlf + "\r\n\r\n \t"});
    const std::string data = toString(loaded.keyData);
    EXPECT_EQ(data, text("rsa pem"));
    EXPECT_EQ(data.find('\r'), std::string::npos);
    EXPECT_TRUE(data.ends_with("-----\n"));
    EXPECT_FALSE(loaded.passphrase);

    // An empty inline text gives way to the path; a given passphrase is handed on as it is.
    const SshKeyLoader::Loaded fromPath = SshKeyLoader::load(
        SshPrivateKey{.keyText = "", .keyPath = path("ed25519 encrypted"), .passphrase = Passphrase});
    EXPECT_EQ(toString(fromPath.keyData), text("ed25519 encrypted"));
    EXPECT_EQ(fromPath.passphrase, Passphrase);
}

TEST_F(SshKeyFiles, PathsAndCertificates)
{
    const std::filesystem::path home = std::getenv("HOME");
    std::filesystem::create_directories(home / ".ssh");
    std::filesystem::copy_file(path("ed25519"), home / ".ssh" / "id_test");
    const SshPrivateKey tilde{.keyPath = "~/.ssh/id_test",
                              .certificateText = "\n\n  ssh-ed25519-cert-v01@openssh.com AAAA  \n\n"};
    const SshKeyLoader::Loaded loaded = SshKeyLoader::load(tilde);
    EXPECT_EQ(toString(loaded.keyData), text("ed25519"));
    EXPECT_EQ(loaded.certificateData, toBytes("ssh-ed25519-cert-v01@openssh.com AAAA\n"));

    const SshPrivateKey blankCertificate{.keyPath = "~/.ssh/id_test", .certificateText = " \n\t"};
    EXPECT_FALSE(SshKeyLoader::load(blankCertificate).certificateData);

    EXPECT_EQ(failure(SshPrivateKey{.keyPath = "~/.ssh/missing"}),
              "Cannot read the private key file '~/.ssh/missing': No such file or directory");
    EXPECT_EQ(failure(SshPrivateKey{.keyPath = home.string()}),
              "Cannot read the private key file '" + home.string() + "': Is a directory");
    // A FIFO at the key's path held the connect in open(), where no cancel reaches.
    const testsupport::Fifo fifo(home / ".ssh" / "id_fifo");
    std::string refused;
    EXPECT_TRUE(fifo.returnsWithin([&] { refused = failure(SshPrivateKey{.keyPath = "~/.ssh/id_fifo"}); }));
    EXPECT_EQ(refused, "Cannot read the private key file '~/.ssh/id_fifo': it is not a regular file");
}

TEST_F(SshKeyFiles, RefusesWhatIsNoPrivateKey)
{
    const std::string notFound = "Cannot load the private key. The key is damaged or in an "
                                 "unsupported format. (no private key found in the text)";
    const std::string publicPem = mustRun("openssl pkey -pubout -in " + path("rsa pkcs8"));
    EXPECT_EQ(failure(SshPrivateKey{}), "No private key was supplied (neither key text nor a key path).");
    EXPECT_EQ(failure(SshPrivateKey{.keyText = "", .keyPath = ""}),
              "No private key was supplied (neither key text nor a key path).");
    EXPECT_EQ(failure(SshPrivateKey{.keyText = " \n\r\n "}), notFound);
    EXPECT_EQ(failure(SshPrivateKey{.keyText = publicPem}), notFound);
    EXPECT_EQ(failure(SshPrivateKey{.keyText = readFile(path("ed25519") + ".pub")}), notFound);

    // Looks like a private key but is none: the loader hands it on, the reader refuses it.
    const std::string damaged = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_NO_THROW(SshKeyLoader::load(SshPrivateKey{.keyText = damaged}));
    EXPECT_EQ(failure(SshPrivateKey{.keyText = damaged}, true),
              "Cannot load the private key. The key is damaged or in an unsupported format.");
}

TEST_F(SshKeyFiles, TellsEncryptedPemApart)
{
    EXPECT_TRUE(SshKeyLoader::isEncrypted("x\nProc-Type: 4,ENCRYPTED\n"));
    EXPECT_TRUE(SshKeyLoader::isEncrypted("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_FALSE(SshKeyLoader::isEncrypted(text("rsa pkcs8")));
    EXPECT_FALSE(SshKeyLoader::isEncrypted("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"));

    // Stray blanks inside the base64 make the cipher unreadable: taken as not encrypted and
    // handed on unchanged for the SSH library to judge.
    std::string spaced = text("ed25519 encrypted");
    spaced.insert(spaced.find('\n') + 10, " ");
    EXPECT_FALSE(SshKeyLoader::isEncrypted(spaced));
    EXPECT_EQ(toString(SshKeyLoader::load(SshPrivateKey{.keyText = spaced}).keyData), spaced);
}

// Encrypted PKCS#8 keys are derived and decrypted by Ostrel's own code (so that a cancel can
// end the derivation): every scheme openssl writes opens to the key openssl reads, a wrong
// passphrase is told, and a key text gives the decrypted key only with a passphrase.
TEST_F(SshKeyFiles, OpensEncryptedPkcs8KeysOfEveryScheme)
{
    const std::string expected = opensslEd25519Line(path("ed25519 pkcs8"), "");
    const char* schemes[] = {
        "-v2 aes-256-cbc",                          // PBKDF2 with HMAC-SHA256
        "-v2 aes-128-cbc -v2prf hmacWithSHA1",
        "-v2 aes-192-cbc -v2prf hmacWithSHA512 -iter 3000",
        "-v2 des-ede3-cbc -v2prf hmacWithSHA384",
        "-scrypt -scrypt_N 1024 -scrypt_r 3 -scrypt_p 3",
        "-v1 PBE-SHA1-3DES",                        // PKCS#12's own derivation
        "-v1 PBE-SHA1-2DES -iter 5000",
    };
    // PKCS#12 reads the passphrase as UTF-16, past the BMP in two units.
    const std::string unicode = "p\xc3\xa4ss \xe2\x82\xac \xf0\x9f\x94\x91";
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* scheme : schemes)
        cases.emplace_back(scheme, Passphrase);
    cases.emplace_back("-v1 PBE-SHA1-3DES", unicode);
    cases.emplace_back("-v2 aes-256-cbc", unicode);
    for (const auto& [scheme, pass] : cases) {
        SCOPED_TRACE(scheme);
        writeFile(*dir / "schemes-pass", pass);
        const std::string out = (*dir / "scheme.pem").string();
        mustRun("openssl pkcs8 -topk8 -in " + path("ed25519 pkcs8") + " -out " + out + " " + scheme +
                " -passout file:" + (*dir / "schemes-pass").string() + " 2>&1");
        const std::string keyText = readFile(out);
        EXPECT_EQ(openSshLine(SshKeyLoader::publicKeyBlob({.keyText = keyText, .passphrase = pass})), expected);
        const SshKeyLoader::Loaded unlocked = SshKeyLoader::unlock({.keyText = keyText, .passphrase = pass});
        EXPECT_FALSE(unlocked.passphrase);
        EXPECT_EQ(openSshLine(SshKeyLoader::publicKeyBlob({.keyText = toString(unlocked.keyData)})), expected);
        EXPECT_EQ(failure({.keyText = keyText, .passphrase = "not it"}, true), WrongPassphrase);
        EXPECT_EQ(failure({.keyText = keyText}, true), NeedsPassphrase);
    }
    // Read with no passphrase (as the import checks a file), a key encrypted with the empty one
    // is not derived: OpenSSL took the missing passphrase as empty and derived it in full.
    const std::string out = (*dir / "empty-pass.pem").string();
    mustRun("openssl pkcs8 -topk8 -in " + path("ed25519 pkcs8") + " -out " + out + " -v2 aes-256-cbc -passout pass: 2>&1");
    try {
        PrivateKeyReader::publicKey(readFile(out), std::nullopt);
        ADD_FAILURE() << "read without a passphrase";
    } catch (const PrivateKeyReadError& error) {
        EXPECT_EQ(error.reason(), PrivateKeyReadError::Reason::NeedsPassphrase);
    }
}

TEST_F(SshKeyFiles, PuttyKeysAreConverted)
{
    const std::string ppk = (*dir / "key.ppk").string();
    const std::string passFile = (*dir / "ppk-pass").string();
    writeFile(passFile, Passphrase);
    mustRun("puttygen -t ed25519 -o " + ppk + " --new-passphrase " + passFile
            + " --ppk-param passes=1 2>&1");
    const std::string expected = publicKeyWithoutComment(
        mustRun("puttygen " + ppk + " --old-passphrase " + passFile + " -O public-openssh -o /dev/stdout"));

    const SshPrivateKey key{.keyPath = ppk, .passphrase = Passphrase,
                            .certificateText = "ssh-ed25519-cert-v01@openssh.com AAAA"};
    const SshKeyLoader::Loaded loaded = SshKeyLoader::load(key);
    EXPECT_TRUE(toString(loaded.keyData).starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_FALSE(loaded.passphrase);
    EXPECT_EQ(loaded.certificateData, toBytes("ssh-ed25519-cert-v01@openssh.com AAAA\n"));
    EXPECT_EQ(openSshLine(SshKeyLoader::publicKeyBlob(key)), expected);
    EXPECT_TRUE(SshKeyLoader::isPuttyKey(readFile(ppk)));

    EXPECT_EQ(failure(SshPrivateKey{.keyPath = ppk}), NeedsPassphrase);
    EXPECT_EQ(failure(SshPrivateKey{.keyPath = ppk, .passphrase = "nope"}), WrongPassphrase);
    EXPECT_EQ(failure(SshPrivateKey{.keyText = "PuTTY-User-Key-File-1: ssh-rsa\n"}),
              "Cannot load the private key. This PuTTY key is in the very old version 1 format. "
              "Open it in PuTTYgen and save it again to update it.");
    // The PuTTY test comes first, whatever the comment holds.
    EXPECT_EQ(failure(SshPrivateKey{.keyText = "PuTTY-User-Key-File-3: ssh-rsa\nComment: "
                                               "-----BEGIN RSA PRIVATE KEY-----\n"}),
              "Cannot load the private key. The PuTTY key file is damaged: the key data is missing.");
}

TEST(BcryptPbkdf, BlowfishTableIsTheFractionOfPi)
{
    // First and last words of P and of each S-box as published with Blowfish (Schneier, 1993).
    EXPECT_EQ(blowfishInitialWord(0), 0x243F6A88u);
    EXPECT_EQ(blowfishInitialWord(17), 0x8979FB1Bu);
    EXPECT_EQ(blowfishInitialWord(18), 0xD1310BA6u);
    EXPECT_EQ(blowfishInitialWord(18 + 255), 0x6E85076Au);
    EXPECT_EQ(blowfishInitialWord(18 + 256), 0x4B7A70E9u);
    EXPECT_EQ(blowfishInitialWord(18 + 1023), 0x3AC372E6u);
}

TEST(BcryptPbkdf, RefusesDegenerateInput)
{
    EXPECT_FALSE(bcryptPbkdf(asBytes("p"), asBytes("s"), 0, 16));
    EXPECT_FALSE(bcryptPbkdf({}, asBytes("s"), 1, 16));
    EXPECT_FALSE(bcryptPbkdf(asBytes("p"), {}, 1, 16));
    EXPECT_FALSE(bcryptPbkdf(asBytes("p"), asBytes("s"), 1, 1025));
    const Bytes a = bcryptPbkdf(asBytes("p"), asBytes("s"), 1, 48).value();
    EXPECT_EQ(a.size(), 48u);
    EXPECT_NE(a, bcryptPbkdf(asBytes("p"), asBytes("s"), 2, 48).value());
}

namespace {

#ifdef __SANITIZE_ADDRESS__
struct LeakCheckPause {
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
};
#else
struct LeakCheckPause {
    LeakCheckPause() {}
    ~LeakCheckPause() {}
};
#endif

// Signs in to the real server with what the loader produced, as the connection will.
std::string signIn(testsupport::InetdSshd& sshd, const SshKeyLoader::Loaded& loaded)
{
    const int fd = sshd.connect();
    LIBSSH2_SESSION* session = libssh2_session_init();
    libssh2_session_set_blocking(session, 1);
    libssh2_session_set_timeout(session, 20000);
    std::string outcome = "signed in";
    if (libssh2_session_handshake(session, fd) != 0) {
        outcome = "handshake failed";
    } else {
        const std::string user = sshd.user();
        // The library measures the key with strlen, so it gets a zero-terminated copy.
        Bytes terminated = loaded.keyData;
        terminated.push_back(0);
        // libssh2 1.10 loses an OpenSSL number each time it reads an ECDSA key in OpenSSH
        // form (fixed in later releases); the leak checker is told to look away.
        const LeakCheckPause pause;
        const int rc = libssh2_userauth_publickey_frommemory(
            session, user.c_str(), user.size(), nullptr, 0,
            reinterpret_cast<const char*>(terminated.data()), loaded.keyData.size(),
            loaded.passphrase ? loaded.passphrase->c_str() : nullptr);
        sodium_memzero(terminated.data(), terminated.size());
        if (rc != 0) {
            char* message = nullptr;
            libssh2_session_last_error(session, &message, nullptr, 0);
            outcome = "refused: " + std::string(message ? message : "?");
        }
    }
    libssh2_session_disconnect(session, "done");
    libssh2_session_free(session);
    ::close(fd);
    return outcome;
}

} // namespace

TEST_F(SshKeyFiles, TheSshLibrarySignsInWithEveryLoadedKey)
{
    ASSERT_TRUE(libssh2Ready());
    std::vector<SshPrivateKey> keys;
    for (const KeyFile& file : KeyFiles)
        keys.push_back({.keyPath = path(file.name),
                        .passphrase = file.encrypted ? std::optional(Passphrase) : std::nullopt});
    // PuTTY keys of every type, encrypted, go in as converted OpenSSH keys.
    writeFile(*dir / "ppk-pass", Passphrase);
    for (const std::string type : {"ed25519", "rsa", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521"}) {
        const std::string ppk = (*dir / ("signin-" + std::to_string(keys.size()) + ".ppk")).string();
        mustRun("puttygen -t " + type + " -o " + ppk + " --new-passphrase " + (*dir / "ppk-pass").string()
                + " --ppk-param passes=1 2>&1");
        keys.push_back({.keyPath = ppk, .passphrase = Passphrase});
    }
    std::vector<std::string> authorized;
    for (const SshPrivateKey& key : keys)
        authorized.push_back(openSshLine(SshKeyLoader::publicKeyBlob(key)));
    testsupport::InetdSshd sshd(authorized);
    // This SSH library signs with RSA only as "ssh-rsa" (SHA-1), which OpenSSH refuses by
    // default; a server that still takes it shows that the RSA keys themselves are sound.
    testsupport::InetdSshd sha1Sshd(authorized, {"PubkeyAcceptedAlgorithms +ssh-rsa"});

    for (const SshPrivateKey& key : keys) {
        SCOPED_TRACE(*key.keyPath);
        const bool rsa = SshKeyLoader::publicKeyBlob(key).type == "ssh-rsa";
        testsupport::InetdSshd& server = rsa ? sha1Sshd : sshd;
        EXPECT_EQ(signIn(server, SshKeyLoader::load(key)), "signed in") << server.log();
        // Unlocked once, an encrypted key needs its passphrase no more.
        const SshKeyLoader::Loaded unlocked = SshKeyLoader::unlock(key);
        const std::string unlockedText(unlocked.keyData.begin(), unlocked.keyData.end());
        EXPECT_FALSE(SshKeyLoader::isEncrypted(unlockedText));
        EXPECT_FALSE(unlocked.passphrase);
        EXPECT_EQ(signIn(server, unlocked), "signed in") << server.log();
    }
}

TEST_F(SshKeyFiles, UnlockingTellsAWrongPassphraseBeforeAnySignIn)
{
    for (const KeyFile& file : KeyFiles) {
        if (!file.encrypted)
            continue;
        SCOPED_TRACE(file.name);
        try {
            SshKeyLoader::unlock({.keyPath = path(file.name), .passphrase = "not it"});
            ADD_FAILURE() << "unlocked";
        } catch (const SshConnectError& error) {
            EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
            EXPECT_EQ(std::string(error.what()), WrongPassphrase);
        }
        // load() alone hands the text on unread, as the library wants it.
        EXPECT_NO_THROW(SshKeyLoader::load({.keyPath = path(file.name), .passphrase = "not it"}));
    }
}

namespace {

// The key text with one byte of its encrypted private part changed, past the part that holds
// the check words: an OpenSSH key's section at `offset`, a PuTTY key's base64 `line` lines
// after the line that announces it.
std::string damagedOpenSsh(const std::string& text, size_t offset)
{
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("-----", 0) != 0)
            joined += line;
    Bytes body = platform::Crypto::fromBase64(joined).value();
    size_t at = 15;
    const auto length = [&] {
        return uint32_t(body[at]) << 24 | uint32_t(body[at + 1]) << 16 | uint32_t(body[at + 2]) << 8 | body[at + 3];
    };
    for (int i = 0; i < 3; ++i)        // cipher, kdf, kdf options
        at += 4 + length();
    const uint32_t keys = length();
    at += 4;
    for (uint32_t i = 0; i < keys; ++i)
        at += 4 + length();
    body[at + 4 + offset] ^= 0x40;     // the section's own bytes follow its length
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + platform::Crypto::base64(body) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
}

std::string damagedBase64Line(std::string text, const std::string& after, size_t line)
{
    size_t at = text.find(after);
    for (size_t i = 0; i <= line; ++i)
        at = text.find('\n', at) + 1;
    at += 4;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

} // namespace

// A wrong passphrase shared its sentence with a damaged key: the check words (OpenSSH) and the
// shape of what decrypts (PuTTY) tell the two apart. (A PEM key says only what OpenSSL says.)
TEST_F(SshKeyFiles, AWrongPassphraseIsToldFromADamagedKey)
{
    writeFile(*dir / "ppk-pass", Passphrase);
    const std::string ppk = (*dir / "told.ppk").string();
    mustRun("puttygen -t rsa -b 2048 -o " + ppk + " --new-passphrase " + (*dir / "ppk-pass").string() +
            " --ppk-param passes=1 2>&1");
    const std::string damaged = "Cannot load the private key. The key is damaged or in an unsupported format.";
    struct Case {
        const char* name;
        std::string keyText;
        std::string rightPassphrase;
        std::string wrongPassphrase;
    };
    const Case cases[] = {
        {"OpenSSH, its key's length changed", damagedOpenSsh(text("ed25519 encrypted"), 9), OpenedButDamaged,
         WrongPassphrase},
        {"PuTTY, a later block changed", damagedBase64Line(readFile(ppk), "Private-Lines", 3),
         "Cannot load the private key. The PuTTY key file is damaged: its integrity check doesn't match, so it was "
         "changed after it was saved.",
         WrongPassphrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [passphrase, sentence] :
             {std::pair{Passphrase, c.rightPassphrase}, std::pair{std::string("not it"), c.wrongPassphrase}}) {
            try {
                SshKeyLoader::unlock({.keyText = c.keyText, .passphrase = passphrase});
                ADD_FAILURE() << "unlocked";
            } catch (const SshConnectError& error) {
                EXPECT_EQ(std::string(error.what()), sentence) << passphrase;
            }
        }
    }
}

// Past the check words an OpenSSH key has no checksum, so a changed byte used to unlock and fail
// only at the sign-in. Every byte after them in real keys (AES-CTR, so a changed byte of the file
// changes that byte alone) is changed in turn; each is refused with the right passphrase, except
// the comment's own text, which nothing checks and nothing signs with.
TEST_F(SshKeyFiles, EveryChangedByteAfterTheCheckWordsOfAnOpenSshKeyIsTold)
{
    struct Case {
        const char* type;
        const char* options;
        int fieldsBeforeComment;    // the type and the key's own fields
    };
    const Case cases[] = {
        {"ed25519", "-t ed25519", 3},
        {"rsa", "-t rsa -b 2048", 7},
        {"p256", "-t ecdsa -b 256", 4},
        {"p384", "-t ecdsa -b 384", 4},
        {"p521", "-t ecdsa -b 521", 4},
        {"dsa", "-t dsa", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string file = (*dir / (std::string("flip-") + c.type)).string();
        mustRun(fmt::format("ssh-keygen -q {} -a 1 -Z aes256-ctr -C 'a comment' -N {} -f {} 2>&1", c.options,
                            testsupport::shellQuote(Passphrase), file));
        const std::string key = readFile(file);
        ASSERT_NO_THROW(SshKeyLoader::unlock({.keyText = key, .passphrase = Passphrase}));
        const Bytes plain = PrivateKeyReader::openSshPrivateSection(key, Passphrase);
        const auto lengthAt = [&](size_t at) {
            return uint32_t(plain[at]) << 24 | uint32_t(plain[at + 1]) << 16 | uint32_t(plain[at + 2]) << 8 |
                   plain[at + 3];
        };
        size_t comment = 8;
        for (int i = 0; i < c.fieldsBeforeComment; ++i)
            comment += 4 + lengthAt(comment);
        ASSERT_EQ(lengthAt(comment), 9u);
        const size_t commentText = comment + 4, commentEnd = commentText + 9;
        int told = 0;
        for (size_t offset = 8; offset < plain.size(); ++offset) {
            if (offset >= commentText && offset < commentEnd)
                continue;
            try {
                SshKeyLoader::unlock({.keyText = damagedOpenSsh(key, offset), .passphrase = Passphrase});
                ADD_FAILURE() << "unlocked with byte " << offset << " of " << plain.size() << " changed";
            } catch (const SshConnectError& error) {
                EXPECT_EQ(std::string(error.what()), OpenedButDamaged) << "byte " << offset;
                ++told;
            }
        }
        EXPECT_GT(told, 0);
    }
}

// A key file may be a megabyte, and a DSA key's check raises g to the private x modulo p: with
// a p and a q of many thousand bits that took hours. Numbers past what OpenSSH reads are
// refused before any arithmetic, as OpenSSH refuses them.
TEST(OpenSshKeyCheck, NumbersLargerThanAnyRealKeyAreRefusedUnread)
{
    const auto put = [](Bytes& to, const Bytes& value) { PuttyKey::putString(to, value); };
    Bytes big(64 * 1024, 0x5a);
    big.back() |= 1;                 // odd, as a prime p is
    Bytes below = big;
    below.back() ^= 2;               // x below q
    const Bytes two{2};
    Bytes publicKey;
    put(publicKey, toBytes("ssh-dss"));
    for (const Bytes* part : std::initializer_list<const Bytes*>{&big, &big, &two, &big})
        put(publicKey, *part);
    Bytes section{1, 2, 3, 4, 1, 2, 3, 4};
    put(section, toBytes("ssh-dss"));
    for (const Bytes* part : std::initializer_list<const Bytes*>{&big, &big, &two, &big, &below})
        put(section, *part);
    put(section, toBytes("c"));
    for (uint8_t pad = 1; section.size() % 8 != 0; ++pad)
        section.push_back(pad);
    Bytes body = toBytes(std::string("openssh-key-v1") + '\0');
    put(body, toBytes("none"));
    put(body, toBytes("none"));
    put(body, Bytes{});
    body.insert(body.end(), {0, 0, 0, 1});
    put(body, publicKey);
    put(body, section);
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + platform::Crypto::base64(body) +
                            "\n-----END OPENSSH PRIVATE KEY-----\n";
    // Should the check run after all, the test fails at the wait instead of waiting for it.
    auto sentence = std::make_shared<std::promise<std::string>>();
    auto told = sentence->get_future();
    std::thread([key, sentence] {
        try {
            SshKeyLoader::unlock({.keyText = key});
            sentence->set_value("(unlocked)");
        } catch (const SshConnectError& error) {
            sentence->set_value(error.what());
        }
    }).detach();
    ASSERT_EQ(told.wait_for(60s), std::future_status::ready) << "the check is still running";
    EXPECT_EQ(told.get(), "Cannot load the private key. The key is damaged or in an unsupported format.");
}

namespace {

// An OpenSSH key text whose bcrypt rounds field says `rounds` (the key itself unchanged).
std::string withBcryptRounds(const std::string& text, uint32_t rounds)
{
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("-----", 0) != 0)
            joined += line;
    Bytes body = platform::Crypto::fromBase64(joined).value();
    // magic, cipher name, kdf name, then the kdf options: a string of (salt string, rounds).
    size_t at = 15;
    const auto skipString = [&] {
        const uint32_t n = uint32_t(body[at]) << 24 | uint32_t(body[at + 1]) << 16 | uint32_t(body[at + 2]) << 8 |
                           body[at + 3];
        at += 4 + n;
    };
    skipString();
    skipString();
    at += 4;            // the options' own length
    skipString();       // the salt
    for (int i = 0; i < 4; ++i)
        body[at + i] = static_cast<uint8_t>(rounds >> (24 - 8 * i));
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + platform::Crypto::base64(body) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// An encrypted PKCS#8 key text with `from` (the DER of a derivation setting as openssl wrote
// it) replaced by `to`, the same length: only the setting changes, the key stays as it was.
std::string withPkcs8Setting(const std::string& text, const Bytes& from, const Bytes& to)
{
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("-----", 0) != 0)
            joined += line;
    Bytes der = platform::Crypto::fromBase64(joined).value();
    const auto at = std::search(der.begin(), der.end(), from.begin(), from.end());
    EXPECT_NE(at, der.end());
    if (at != der.end())
        std::copy(to.begin(), to.end(), at);
    return "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + platform::Crypto::base64(der) +
           "\n-----END ENCRYPTED PRIVATE KEY-----\n";
}

} // namespace

// A key file sets its own derivation cost; past the caps it is refused before any work.
TEST_F(SshKeyFiles, RefusesKeysThatAskTooMuchWorkAndStopsWhenCancelled)
{
    const std::string source = text("ed25519 encrypted");
    const std::string allowed = withBcryptRounds(source, MaxBcryptRounds);
    const std::string tooMany = withBcryptRounds(source, MaxBcryptRounds + 1);

    writeFile(*dir / "ppk-pass", Passphrase);
    const std::string ppk = (*dir / "costly.ppk").string();
    mustRun("puttygen -t ed25519 -o " + ppk + " --new-passphrase " + (*dir / "ppk-pass").string() +
            " --ppk-param passes=1 2>&1");
    std::string costly = readFile(ppk);
    costly.replace(costly.find("Argon2-Memory: "), std::string("Argon2-Memory: 8192").size(),
                   "Argon2-Memory: 4194304");
    costly.replace(costly.find("Argon2-Passes: 1"), std::string("Argon2-Passes: 1").size(), "Argon2-Passes: 1000");

    std::string tooMuchMemory = readFile(ppk);
    tooMuchMemory.replace(tooMuchMemory.find("Argon2-Memory: "), std::string("Argon2-Memory: 8192").size(),
                          "Argon2-Memory: 1048577");

    std::string tooManyPasses = readFile(ppk);
    tooManyPasses.replace(tooManyPasses.find("Argon2-Passes: 1"), std::string("Argon2-Passes: 1").size(),
                          "Argon2-Passes: 401");

    std::string overThePassCap = readFile(ppk);
    overThePassCap.replace(overThePassCap.find("Argon2-Memory: "), std::string("Argon2-Memory: 8192").size(),
                           "Argon2-Memory: 8");
    overThePassCap.replace(overThePassCap.find("Argon2-Passes: 1"), std::string("Argon2-Passes: 1").size(),
                           "Argon2-Passes: 1001");
    std::string tooManyLanes = readFile(ppk);
    tooManyLanes.replace(tooManyLanes.find("Argon2-Parallelism: 1"), std::string("Argon2-Parallelism: 1").size(),
                         "Argon2-Parallelism: 255");
    std::string tooManyPassesAtThatMemory = readFile(ppk);
    tooManyPassesAtThatMemory.replace(tooManyPassesAtThatMemory.find("Argon2-Memory: "),
                                      std::string("Argon2-Memory: 8192").size(), "Argon2-Memory: 262144");
    tooManyPassesAtThatMemory.replace(tooManyPassesAtThatMemory.find("Argon2-Passes: 1"),
                                      std::string("Argon2-Passes: 1").size(), "Argon2-Passes: 13");

    const std::string argon = "This key file asks for more work to unlock than Ostrel allows: ";
    const std::string again = ". Save the key again in PuTTYgen with its default settings.";
    const std::pair<std::string, std::string> refused[] = {
        {tooMany, "This key file asks for more work to unlock than Ostrel allows: 501 bcrypt rounds, where Ostrel "
                  "takes at most 500. Save it again with fewer, for example with ssh-keygen -p -a 100 -f and the "
                  "key's file."},
        {costly, argon + "4096 MiB of Argon2 memory, where Ostrel takes at most 256 MiB" + again},
        {tooMuchMemory, argon + "1048577 KiB of Argon2 memory, where Ostrel takes at most 256 MiB" + again},
        {tooManyPasses, argon + "8 MiB of Argon2 memory over 401 passes, where Ostrel takes at most 400 passes at 8 MiB" +
                            again},
        {tooManyPassesAtThatMemory,
         argon + "256 MiB of Argon2 memory over 13 passes, where Ostrel takes at most 12 passes at 256 MiB" + again},
        {overThePassCap, argon + "1001 Argon2 passes, where Ostrel takes at most 1000 passes" + again},
        {tooManyLanes, argon + "an Argon2 parallelism of 255 lanes, where Ostrel takes at most 16 lanes" + again},
    };
    // PKCS#8 keys made by openssl with 65536 PBKDF2 iterations (the INTEGER 02 03 01 00 00) and
    // with scrypt N 16384, r 8, p 1 (02 02 40 00, 02 01 08, 02 01 01), then changed in place.
    writeFile(*dir / "pkcs8-pass", Passphrase);
    const auto pkcs8 = [&](const std::string& name, const std::string& options) {
        const std::string out = (*dir / name).string();
        mustRun("openssl pkcs8 -topk8 -in " + path("ed25519 pkcs8") + " -out " + out + " " + options +
                " -passout file:" + (*dir / "pkcs8-pass").string() + " 2>&1");
        return readFile(out);
    };
    const std::string pbkdf2 = pkcs8("pbkdf2.pem", "-v2 aes-256-cbc -iter 65536");
    const std::string scrypt = pkcs8("scrypt.pem", "-scrypt -scrypt_N 16384 -scrypt_r 8 -scrypt_p 1");
    const Bytes iterations{0x02, 0x03, 0x01, 0x00, 0x00};
    const Bytes scryptSettings{0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x08, 0x02, 0x01, 0x01};
    const std::string pbkdf2AtTheCap = withPkcs8Setting(pbkdf2, iterations, {0x02, 0x03, 0x0f, 0x42, 0x40});
    const std::string pkcs8Advice = ", where Ostrel takes at most {}. Save it again with OpenSSL's usual settings, for "
                                    "example with openssl pkcs8 -topk8 -v2 aes-256-cbc and the key's file.";
    const auto pkcs8Refusal = [&](const std::string& asked, const std::string& most) {
        return "This key file asks for more work to unlock than Ostrel allows: " + asked +
               fmt::format(fmt::runtime(pkcs8Advice), most);
    };
    // OpenSSL passes over a block it cannot read and derives the next one: a junk block, or
    // bytes in front of the costly one, turned the cap off when only the first block was read.
    const std::string costlyPkcs8 = withPkcs8Setting(pbkdf2, iterations, {0x02, 0x03, 0x7f, 0xff, 0xff});
    const std::string junkBlock = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n";
    std::string noise(60, '\0');
    randombytes_buf(noise.data(), noise.size());
    // The older schemes (here PKCS#12's, as -v1 PBE-SHA1-3DES writes) carry a count of their own.
    const std::string pkcs12Scheme = pkcs8("pbe-3des.pem", "-v1 PBE-SHA1-3DES -iter 65536");
    const std::pair<std::string, std::string> refusedPkcs8[] = {
        {withPkcs8Setting(pbkdf2, iterations, {0x02, 0x03, 0x0f, 0x42, 0x41}),
         pkcs8Refusal("1000001 PBKDF2 iterations", "1000000")},
        {costlyPkcs8, pkcs8Refusal("8388607 PBKDF2 iterations", "1000000")},
        {junkBlock + costlyPkcs8, pkcs8Refusal("8388607 PBKDF2 iterations", "1000000")},
        {noise + costlyPkcs8, pkcs8Refusal("8388607 PBKDF2 iterations", "1000000")},
        {noise + junkBlock + costlyPkcs8 + junkBlock, pkcs8Refusal("8388607 PBKDF2 iterations", "1000000")},
        {pbkdf2 + costlyPkcs8, pkcs8Refusal("8388607 PBKDF2 iterations", "1000000")},
        {withPkcs8Setting(pkcs12Scheme, iterations, {0x02, 0x03, 0x0f, 0x42, 0x41}),
         pkcs8Refusal("1000001 PBKDF2 iterations", "1000000")},
        {withPkcs8Setting(scrypt, scryptSettings, {0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x08, 0x02, 0x01, 0x11}),
         pkcs8Refusal("a scrypt parallelism (p) of 17", "16")},
        {withPkcs8Setting(scrypt, scryptSettings, {0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x21, 0x02, 0x01, 0x01}),
         pkcs8Refusal("a scrypt block size (r) of 33", "32")},
        {withPkcs8Setting(scrypt, scryptSettings, {0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x11, 0x02, 0x01, 0x01}),
         pkcs8Refusal("a scrypt cost (N) of 16384 at a block size (r) of 17",
                      "N 15420 at that block size (32 MiB of memory)")},
    };
    for (const auto& [keyText, sentence] : refusedPkcs8) {
        SCOPED_TRACE(sentence);
        for (const auto& call : {std::function<void()>([&] {
                                     SshKeyLoader::unlock({.keyText = keyText, .passphrase = Passphrase});
                                 }),
                                 std::function<void()>([&] {
                                     SshKeyLoader::validate({.keyText = keyText, .passphrase = Passphrase});
                                 })}) {
            try {
                call();
                ADD_FAILURE() << "read";
            } catch (const SshConnectError& error) {
                EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
                EXPECT_EQ(std::string(error.what()), sentence);
            }
        }
    }
    EXPECT_NO_THROW(SshKeyLoader::unlock({.keyText = scrypt, .passphrase = Passphrase}));
    // Settings no derivation can run (a block size or parallelism of 0) are a damaged key, told
    // as one, not a failure of another kind.
    for (const Bytes& settings : {Bytes{0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01},
                                  Bytes{0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x08, 0x02, 0x01, 0x00}}) {
        EXPECT_EQ(failure({.keyText = withPkcs8Setting(scrypt, scryptSettings, settings), .passphrase = Passphrase},
                          true),
                  "Cannot load the private key. The key is damaged or in an unsupported format.");
    }

    for (const auto& [keyText, sentence] : refused) {
        SCOPED_TRACE(sentence);
        try {
            SshKeyLoader::unlock({.keyText = keyText, .passphrase = Passphrase});
            ADD_FAILURE() << "unlocked";
        } catch (const SshConnectError& error) {
            EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
            EXPECT_EQ(std::string(error.what()), sentence);
        }
    }
    // At the caps a key is still derived, and a cancel ends the derivation itself: bcrypt and
    // the PKCS#8 derivations between their short steps, Argon2 (which cannot be stopped) by
    // killing the process it runs in. A cancelled Argon2 or OpenSSL run went on to its end
    // before, and every later unlock waited for it.
    std::string argonAtTheCap = readFile(ppk);
    argonAtTheCap.replace(argonAtTheCap.find("Argon2-Memory: "), std::string("Argon2-Memory: 8192").size(),
                          "Argon2-Memory: 262144");
    argonAtTheCap.replace(argonAtTheCap.find("Argon2-Passes: 1"), std::string("Argon2-Passes: 1").size(),
                          "Argon2-Passes: 12");
    const std::string scryptAtTheCap =
        withPkcs8Setting(scrypt, scryptSettings, {0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x08, 0x02, 0x01, 0x10});
    const std::string normalPuttyKey = readFile(ppk);
    const std::string normalPkcs8Key = text("ed25519 pkcs8 encrypted");
    for (const auto& keyText : {allowed, argonAtTheCap, pbkdf2AtTheCap, scryptAtTheCap}) {
        platform::CancelSource cancel;
        cancel.cancel();
        EXPECT_THROW(SshKeyLoader::unlock({.keyText = keyText, .passphrase = Passphrase}, cancel.token()),
                     CancelledError);
        // Cancelled while it derives.
        platform::CancelSource later;
        auto unlocking = std::async(std::launch::async, [&] {
            return SshKeyLoader::unlock({.keyText = keyText, .passphrase = Passphrase}, later.token());
        });
        std::this_thread::sleep_for(100ms);
        later.cancel();
        ASSERT_EQ(unlocking.wait_for(1s), std::future_status::ready) << "the cancel waited for the derivation";
        EXPECT_THROW(unlocking.get(), CancelledError);
        auto normal = std::async(std::launch::async, [&] {
            SshKeyLoader::unlock({.keyText = normalPkcs8Key, .passphrase = Passphrase});
            SshKeyLoader::unlock({.keyText = normalPuttyKey, .passphrase = Passphrase});
        });
        ASSERT_EQ(normal.wait_for(1s), std::future_status::ready) << "a cancelled derivation held the next unlock";
        EXPECT_NO_THROW(normal.get());
    }
    // Let run, a key at the cap is derived in full (the changed count gives another key, so the
    // passphrase reads as wrong).
    for (const auto& keyText : {pbkdf2AtTheCap, scryptAtTheCap}) {
        try {
            SshKeyLoader::unlock({.keyText = keyText, .passphrase = Passphrase});
            ADD_FAILURE() << "unlocked";
        } catch (const SshConnectError& error) {
            EXPECT_EQ(std::string(error.what()), WrongPassphrase);
        }
    }
}

// A key text costs work in proportion to its size, whatever its shape, and every reader looks
// at the cancel: a file of many begin lines and one end line was read once for every begin
// (a mebibyte took over a minute, where a cancel went unseen).
TEST(KeyTextShapes, EveryShapeOfAMebibyteIsReadInOnePassAndCancelled)
{
    const size_t size = 1 << 20;
    const auto repeated = [&](const std::string& line, const std::string& tail = "") {
        std::string text;
        text.reserve(size + tail.size());
        while (text.size() + line.size() + tail.size() <= size)
            text += line;
        return text + tail;
    };
    const std::string pkcs8Begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
    const std::string pkcs8End = "-----END ENCRYPTED PRIVATE KEY-----\n";
    const std::pair<const char*, std::string> shapes[] = {
        {"PKCS#8 begin lines and one end", repeated(pkcs8Begin, pkcs8End)},
        {"PKCS#8 begin lines alone", repeated(pkcs8Begin)},
        {"PKCS#8 small junk blocks", repeated(pkcs8Begin + "AAAA\n" + pkcs8End)},
        {"PKCS#8 end lines after one begin", pkcs8Begin + repeated(pkcs8End)},
        {"one PKCS#8 block of junk", pkcs8Begin + repeated("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n", pkcs8End)},
        {"OpenSSH begin lines and one end",
         repeated("-----BEGIN OPENSSH PRIVATE KEY-----\n", "-----END OPENSSH PRIVATE KEY-----\n")},
        {"RSA begin lines and one end",
         repeated("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n", "-----END RSA PRIVATE KEY-----\n")},
        {"PuTTY header lines", repeated("PuTTY-User-Key-File-3: ssh-ed25519\n")},
    };
    for (const auto& [shape, text] : shapes) {
        SCOPED_TRACE(shape);
        platform::CancelSource cancel;
        auto unlocking = std::async(std::launch::async, [&, &text = text] {
            try {
                SshKeyLoader::unlock({.keyText = text, .passphrase = Passphrase}, cancel.token());
            } catch (const std::exception&) {
            }
        });
        const bool endedAlone = unlocking.wait_for(100ms) == std::future_status::ready;
        cancel.cancel();
        ASSERT_TRUE(endedAlone || unlocking.wait_for(1s) == std::future_status::ready) << "the cancel was not seen";
        // The import's check that a file holds a key, and the check before a connect, have no
        // cancel: they must end on their own.
        auto checking = std::async(std::launch::async, [&, &text = text] {
            try {
                PrivateKeyReader::publicKey(text, std::nullopt);
            } catch (const std::exception&) {
            }
            try {
                SshKeyLoader::validate({.keyText = text, .passphrase = Passphrase});
            } catch (const std::exception&) {
            }
        });
        ASSERT_EQ(checking.wait_for(2s), std::future_status::ready) << "reading the text took more than one pass";
    }
}
