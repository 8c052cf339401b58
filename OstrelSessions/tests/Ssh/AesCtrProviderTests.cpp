// The AES-CTR provider the SSH library's ciphers run on: its output against OpenSSL's default
// provider for every way a caller may slice, restart and copy a stream; that the legacy cipher
// objects the library passes land on it; that it steps aside for a configuration with default
// properties of its own; and connections to the real sshd with each AES-CTR key size.

#include "OstrelSessions/Ssh/AesCtrProvider.h"
#include "OstrelSessions/Ssh/LibSsh2.h"
#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "../SshTestOptions.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <libssh2.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ostrel::sessions {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes pattern(size_t size, unsigned seed)
{
    Bytes out(size);
    uint32_t state = 2463534242u + seed;
    for (unsigned char& b : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<unsigned char>(state);
    }
    return out;
}

const char* providerOf(const EVP_CIPHER_CTX* context)
{
    const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(context);
    const OSSL_PROVIDER* provider = cipher ? EVP_CIPHER_get0_provider(cipher) : nullptr;
    return provider ? OSSL_PROVIDER_get0_name(provider) : "none";
}

struct CipherContext {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

// A step of a script played on our context and on the default provider's alike.
struct Step {
    enum Kind { Crypt, Restart, Duplicate } kind;
    size_t length = 0;              // Crypt: bytes in one call
    const Bytes* key = nullptr;     // Restart: either may be left out
    const Bytes* iv = nullptr;
};

const Bytes KeyA = pattern(32, 1), KeyB = pattern(32, 2);
const Bytes IvA = pattern(16, 3), IvB = pattern(16, 4);
// Two blocks before the 128-bit counter wraps to zero, and one block before the low 32 bits
// carry into the rest.
const Bytes IvNearWrap = hex("fffffffffffffffffffffffffffffffe");
const Bytes IvNearCarry = hex("0102030405060708090a0b0cffffffff");

Step crypt(size_t length)
{
    return {Step::Crypt, length};
}
Step restart(const Bytes* key, const Bytes* iv)
{
    return {Step::Restart, 0, key, iv};
}
Step duplicate()
{
    return {Step::Duplicate};
}
std::vector<Step> repeat(size_t times, size_t length)
{
    return std::vector<Step>(times, crypt(length));
}
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Script {
    const char* name;
    const Bytes* iv;
    std::vector<Step> steps;
    int direction = 1;              // 1 encrypts, 0 decrypts: the same in CTR
};

const std::vector<Script> Scripts = {
    {"one byte a call, through the doubling steps", &IvA, repeat(20000, 1)},
    {"one block a call, as the SSH library calls", &IvA, repeat(3000, 16)},
    {"odd and mixed lengths", &IvA,
     {crypt(1), crypt(15), crypt(17), crypt(31), crypt(4095), crypt(8193), crypt(3), crypt(100000), crypt(5),
      crypt(16), crypt(0), crypt(12345)}},
    {"large calls straight through, then small, then large again", &IvA,
     {crypt(1 << 20), crypt(7), crypt(1 << 20), crypt(9), crypt(300000), crypt(16), crypt(65536)}},
    {"new key and IV in the middle of a block", &IvA,
     {crypt(5), restart(&KeyB, &IvB), crypt(40), crypt(9000), restart(&KeyA, &IvA), crypt(33)}},
    {"new key only goes on after the last used block", &IvA,
     {crypt(37), restart(&KeyB, nullptr), crypt(100), crypt(3), restart(&KeyA, nullptr), crypt(20000)}},
    {"new IV only", &IvA, {crypt(1000), restart(nullptr, &IvB), crypt(1000), restart(nullptr, &IvA), crypt(17)}},
    {"restart with neither, partway and on a block boundary", &IvA,
     {crypt(21), restart(nullptr, nullptr), crypt(50), crypt(14), restart(nullptr, nullptr), crypt(3000)}},
    {"the 128-bit counter wraps, a block at a time", &IvNearWrap, join({repeat(5, 16), {crypt(3), crypt(100)}})},
    {"the 128-bit counter wraps inside made keystream", &IvNearWrap, {crypt(1), crypt(2), crypt(600)}},
    {"the counter wraps inside a straight call", &IvNearWrap, {crypt(1 << 16), crypt(5)}},
    {"the low 32 bits carry", &IvNearCarry, {crypt(7), crypt(64), restart(nullptr, nullptr), crypt(100)}},
    {"duplicated partway, both go on", &IvA, {crypt(7), duplicate(), crypt(3), crypt(20000), duplicate(), crypt(1)}},
    {"decrypting", &IvB, {crypt(3), crypt(16), crypt(5000), restart(&KeyB, nullptr), crypt(77)}, 0},
};

// Plays `script` on a context of ours and one of the default provider; after a duplication
// the rest is played on both the originals and the copies.
void play(const Script& script, const EVP_CIPHER* ours, const EVP_CIPHER* stock, size_t keyLength)
{
    std::vector<std::unique_ptr<CipherContext>> mine, theirs;
    mine.push_back(std::make_unique<CipherContext>());
    theirs.push_back(std::make_unique<CipherContext>());
    const Bytes key(KeyA.begin(), KeyA.begin() + long(keyLength));
    ASSERT_EQ(EVP_CipherInit_ex(mine[0]->context, ours, nullptr, key.data(), script.iv->data(), script.direction), 1);
    ASSERT_EQ(EVP_CipherInit_ex(theirs[0]->context, stock, nullptr, key.data(), script.iv->data(), script.direction), 1);
    unsigned seed = 100;
    for (size_t index = 0; index < script.steps.size(); ++index) {
        const Step& step = script.steps[index];
        SCOPED_TRACE("step " + std::to_string(index));
        for (size_t c = 0; c < mine.size(); ++c) {
            if (step.kind == Step::Crypt) {
                const Bytes in = pattern(step.length, seed++);
                Bytes expected(in.size() + 16), actual(in.size() + 16);
                int written = 0;
                ASSERT_EQ(EVP_CipherUpdate(theirs[c]->context, expected.data(), &written, in.data(), int(in.size())), 1);
                expected.resize(size_t(written));
                // Both of a provider's entries: the one-shot call the SSH library makes, and update.
                if (index % 2 == 0) {
                    ASSERT_EQ(EVP_Cipher(mine[c]->context, actual.data(), in.data(), unsigned(in.size())),
                              int(in.size()));
                    actual.resize(in.size());
                } else {
                    ASSERT_EQ(EVP_CipherUpdate(mine[c]->context, actual.data(), &written, in.data(), int(in.size())), 1);
                    actual.resize(size_t(written));
                }
                ASSERT_EQ(actual, expected) << "context " << c << ", " << step.length << " bytes";
            } else if (step.kind == Step::Restart) {
                Bytes newKey;
                if (step.key)
                    newKey.assign(step.key->begin(), step.key->begin() + long(keyLength));
                const unsigned char* k = step.key ? newKey.data() : nullptr;
                const unsigned char* v = step.iv ? step.iv->data() : nullptr;
                ASSERT_EQ(EVP_CipherInit_ex(mine[c]->context, nullptr, nullptr, k, v, -1), 1);
                ASSERT_EQ(EVP_CipherInit_ex(theirs[c]->context, nullptr, nullptr, k, v, -1), 1);
            }
        }
        if (step.kind == Step::Duplicate) {
            const size_t count = mine.size();
            for (size_t c = 0; c < count; ++c) {
                mine.push_back(std::make_unique<CipherContext>());
                theirs.push_back(std::make_unique<CipherContext>());
                ASSERT_EQ(EVP_CIPHER_CTX_copy(mine.back()->context, mine[c]->context), 1);
                ASSERT_EQ(EVP_CIPHER_CTX_copy(theirs.back()->context, theirs[c]->context), 1);
            }
        }
    }
}

struct Variant {
    const char* name;
    size_t keyLength;
    const EVP_CIPHER* (*legacy)();
};
const Variant Variants[] = {
    {"AES-128-CTR", 16, EVP_aes_128_ctr}, {"AES-192-CTR", 24, EVP_aes_192_ctr}, {"AES-256-CTR", 32, EVP_aes_256_ctr}};

TEST(AesCtrProvider, GivesTheDefaultProvidersOutputHoweverTheStreamIsCut)
{
    ASSERT_TRUE(libssh2Ready());
    const std::string ourQuery = std::string("provider=") + AesCtrProviderName;
    for (const Variant& variant : Variants) {
        EVP_CIPHER* ours = EVP_CIPHER_fetch(nullptr, variant.name, ourQuery.c_str());
        EVP_CIPHER* stock = EVP_CIPHER_fetch(nullptr, variant.name, "provider=default");
        ASSERT_NE(ours, nullptr) << variant.name;
        ASSERT_NE(stock, nullptr) << variant.name;
        for (const Script& script : Scripts) {
            SCOPED_TRACE(std::string(variant.name) + ": " + script.name);
            play(script, ours, stock, variant.keyLength);
        }
        EVP_CIPHER_free(ours);
        EVP_CIPHER_free(stock);
    }
}

// NIST SP 800-38A, F.5.1 and F.5.5 (CTR-AES128.Encrypt, CTR-AES256.Encrypt), a byte a call
// and in one call, through the legacy objects the SSH library passes.
TEST(AesCtrProvider, MatchesTheNistVectorsThroughTheLegacyObjects)
{
    ASSERT_TRUE(libssh2Ready());
    const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Vector {
        const EVP_CIPHER* (*legacy)();
        Bytes key, cipher;
    };
    const Vector vectors[] = {
        {EVP_aes_128_ctr, hex("2b7e151628aed2a6abf7158809cf4f3c"),
         hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
             "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee")},
        {EVP_aes_256_ctr, hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
         hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
             "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6")},
    };
    for (const Vector& v : vectors) {
        for (const size_t call : {size_t{1}, plain.size()}) {
            CipherContext c;
            ASSERT_EQ(EVP_CipherInit(c.context, v.legacy(), v.key.data(), iv.data(), 1), 1);
            ASSERT_STREQ(providerOf(c.context), AesCtrProviderName);
            Bytes out(plain.size());
            for (size_t at = 0; at < plain.size(); at += call)
                ASSERT_EQ(EVP_Cipher(c.context, out.data() + at, plain.data() + at, unsigned(call)), int(call));
            EXPECT_EQ(out, v.cipher) << call << " bytes a call";
        }
    }
}

// OpenSSL's own CTR-DRBG fetches AES-256-CTR with the default properties too, so random numbers
// made after the install come through ours: its generator, fed fixed entropy, gives the same
// bytes on ours as on the default provider's, over requests of several sizes with reseeds and
// additional input between them.
TEST(AesCtrProvider, OpenSslsRandomGeneratorGivesTheSameBytesOnIt)
{
    ASSERT_TRUE(libssh2Ready());
    const Bytes entropy = pattern(4096, 5);
    const auto generated = [&](const char* properties) {
        EVP_RAND* testRand = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        EVP_RAND* ctrDrbg = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
        EVP_RAND_CTX* parent = testRand ? EVP_RAND_CTX_new(testRand, nullptr) : nullptr;
        EVP_RAND_CTX* drbg = parent && ctrDrbg ? EVP_RAND_CTX_new(ctrDrbg, parent) : nullptr;
        unsigned strength = 256;
        int useDerivation = 1;
        const OSSL_PARAM parentParams[] = {
            OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
            OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<unsigned char*>(entropy.data()),
                                              entropy.size()),
            OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<unsigned char*>(entropy.data()),
                                              16),
            OSSL_PARAM_construct_end()};
        const OSSL_PARAM drbgParams[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char*>("AES-256-CTR"), 0),
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_PROPERTIES, const_cast<char*>(properties), 0),
            OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDerivation), OSSL_PARAM_construct_end()};
        Bytes out;
        const Bytes additional = pattern(40, 6);
        const bool ok = drbg && EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, parentParams) == 1 &&
                        EVP_RAND_CTX_set_params(drbg, drbgParams) == 1 &&
                        EVP_RAND_instantiate(drbg, strength, 0, additional.data(), 12, nullptr) == 1;
        for (const size_t size : {size_t{1}, size_t{16}, size_t{33}, size_t{4096}, size_t{5000}, size_t{7}}) {
            if (!ok)
                break;
            Bytes chunk(size);
            EXPECT_EQ(EVP_RAND_generate(drbg, chunk.data(), size, strength, 0, additional.data(), size % 40), 1);
            out.insert(out.end(), chunk.begin(), chunk.end());
            if (size == 33) {
                EXPECT_EQ(EVP_RAND_reseed(drbg, 0, nullptr, 0, additional.data(), 20), 1);
            }
        }
        EVP_RAND_CTX_free(drbg);
        EVP_RAND_CTX_free(parent);
        EVP_RAND_free(ctrDrbg);
        EVP_RAND_free(testRand);
        return ok ? out : Bytes();
    };
    const std::string ours = std::string("?provider=") + AesCtrProviderName;
    const Bytes fromOurs = generated(ours.c_str());
    ASSERT_FALSE(fromOurs.empty());
    EXPECT_EQ(fromOurs, generated("provider=default"));
}

// The exact calls the SSH library makes at each key exchange land on ours; an explicit fetch
// of the default provider's still gets that one, and the default provider stays loaded.
TEST(AesCtrProvider, TheSshLibrarysCipherObjectsLandOnIt)
{
    ASSERT_TRUE(libssh2Ready());
    for (const Variant& variant : Variants) {
        SCOPED_TRACE(variant.name);
        const Bytes key = pattern(variant.keyLength, 9);
        CipherContext c;
        ASSERT_EQ(EVP_CipherInit(c.context, variant.legacy(), key.data(), IvA.data(), 0), 1);
        EXPECT_STREQ(providerOf(c.context), AesCtrProviderName);
        EXPECT_EQ(EVP_CIPHER_CTX_get_block_size(c.context), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(c.context), int(variant.keyLength));
        EXPECT_EQ(EVP_CIPHER_CTX_get_iv_length(c.context), 16);
        EXPECT_EQ(EVP_CIPHER_CTX_get_mode(c.context), EVP_CIPH_CTR_MODE);

        EVP_CIPHER* stock = EVP_CIPHER_fetch(nullptr, variant.name, "provider=default");
        ASSERT_NE(stock, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(stock)), "default");
        EVP_CIPHER_free(stock);
    }
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

// A configuration that sets default properties keeps them: the provider is not installed and
// the stock AES-CTR serves. OpenSSL takes a module's name in the initialisation section up to
// its last dot, and any start of "alg_section" (the first of its modules with that start) for
// the algorithm section, so each of these names sets them. Each runs in a fresh process, since
// OpenSSL reads its configuration once.
TEST(AesCtrProvider, StepsAsideForAConfigurationWithDefaultPropertiesOfItsOwn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* before = std::getenv("OPENSSL_CONF");
    const std::string saved = before ? before : "";
    for (const char* module : {"alg_section", "alg_section.second", "alg"}) {
        SCOPED_TRACE(module);
        testsupport::TempDir folder("ostrel-aes-ctr");
        const std::string path = (folder / "openssl.cnf").string();
        std::ofstream(path) << "openssl_conf = init\n[init]\n" << module << " = algorithms\n"
                               "[algorithms]\ndefault_properties = ?provider=default\n";
        ::setenv("OPENSSL_CONF", path.c_str(), 1);
        EXPECT_EXIT(
            {
                const bool ready = libssh2Ready();
                CipherContext c;
                const bool stock = EVP_CipherInit(c.context, EVP_aes_256_ctr(), KeyA.data(), IvA.data(), 1) == 1 &&
                                   std::strcmp(providerOf(c.context), "default") == 0;
                // The child runs this test from its start, so it made folders of its own, which
                // exit() would leave behind.
                std::filesystem::remove_all(folder.path());
                std::exit(ready && stock && OSSL_PROVIDER_available(nullptr, AesCtrProviderName) == 0 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    if (before)
        ::setenv("OPENSSL_CONF", saved.c_str(), 1);
    else
        ::unsetenv("OPENSSL_CONF");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each key size against the real sshd, which offers only it; the server rekeys every 256 KiB,
// so each connection starts its ciphers anew several times under way. Files go up and down
// whole: a fault in the keystream would break the first MAC after it.
TEST(AesCtrProvider, MovesDataBothWaysOverEachAesCtrCipherWithTheRealSshd)
{
    testsupport::TempDir folder("ostrel-aes-ctr");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);    // the server's account writes here
    const std::string local = (folder / "up.bin").string();
    const Bytes content = pattern(3 * 1024 * 1024 + 12345, 77);
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), long(content.size()));
    for (const char* cipher : {"aes128-ctr", "aes192-ctr", "aes256-ctr"}) {
        SCOPED_TRACE(cipher);
        testsupport::SshdConfig config;
        config.extraLines = {std::string("Ciphers ") + cipher, "RekeyLimit 256K"};
        testsupport::Sshd sshd(config);
        auto connection = SshConnection::create(test::sshdOptions(sshd));
        connection->connect();
        connection->perform([&] {
            EXPECT_STREQ(libssh2_session_methods(connection->session(), LIBSSH2_METHOD_CRYPT_CS), cipher);
            EXPECT_STREQ(libssh2_session_methods(connection->session(), LIBSSH2_METHOD_CRYPT_SC), cipher);
        });
        const auto sftp = connection->openSftp();
        const std::string remote = (folder / (std::string(cipher) + ".bin")).string();
        const std::string back = (folder / (std::string(cipher) + ".back")).string();
        sftp->upload(local, remote);
        sftp->download(remote, back);
        EXPECT_EQ(readFile(remote), readFile(local)) << sshd.logTail();
        EXPECT_EQ(readFile(back), readFile(local)) << sshd.logTail();
        EXPECT_EQ(connection->run("echo $((6 * 7))", 10).stdOut, "42\n");
        sftp->close();
        connection->close();
    }
}

} // namespace
} // namespace ostrel::sessions
