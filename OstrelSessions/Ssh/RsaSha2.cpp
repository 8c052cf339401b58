#include "OstrelSessions/Ssh/RsaSha2.h"

#include "OstrelSessions/Net/Net.h"
#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Keys/PuttyKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::sessions::RsaSha2 {

namespace {

constexpr std::string_view BadKey = "The private key is not a readable RSA key";
// SSH agent protocol (draft-miller-ssh-agent, section 4.5).
constexpr uint8_t SignRequest = 13;
constexpr uint8_t SignResponse = 14;
constexpr uint32_t RsaSha2_256Flag = 2;
constexpr uint32_t RsaSha2_512Flag = 4;
constexpr size_t MaxAgentReply = 256 * 1024;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void putU32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t readU32(ByteView bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Strings of an SSH buffer, one after another; nothing once one is cut short.
class Strings {
public:
    explicit Strings(ByteView data) : m_data(data) {}
    std::optional<Bytes> next()
    {
        if (m_data.size() - m_position < 4)
            return std::nullopt;
        const uint32_t length = readU32(m_data.subspan(m_position));
        if (length > m_data.size() - m_position - 4)
            return std::nullopt;
        Bytes out(m_data.begin() + static_cast<ptrdiff_t>(m_position + 4),
                  m_data.begin() + static_cast<ptrdiff_t>(m_position + 4 + length));
        m_position += 4 + length;
        return out;
    }
    void skip(size_t count) { m_position = std::min(m_data.size(), m_position + count); }

private:
    ByteView m_data;
    size_t m_position = 0;
};

struct BnDeleter {
    void operator()(BIGNUM* value) const { BN_clear_free(value); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

BnPtr bignum(const std::optional<Bytes>& bytes)
{
    if (!bytes)
        throw PrivateKeyReadError(std::string(BadKey));
    return BnPtr(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
}

// The RSA key of an OpenSSH private section: check words, "ssh-rsa", n, e, d, iqmp, p, q.
PkeyPtr openSshRsaKey(std::string_view text, const std::optional<std::string>& passphrase)
{
    Bytes plain = PrivateKeyReader::openSshPrivateSection(text, passphrase);
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe{plain};
    if (plain.size() < 8 || readU32(plain) != readU32(ByteView(plain).subspan(4)))
        throw PrivateKeyReadError(std::string(BadKey));
    Strings fields(plain);
    fields.skip(8);
    const auto type = fields.next();
    if (!type || toString(*type) != "ssh-rsa")
        throw PrivateKeyReadError(std::string(BadKey));
    BnPtr n = bignum(fields.next()), e = bignum(fields.next()), d = bignum(fields.next());
    BnPtr iqmp = bignum(fields.next()), p = bignum(fields.next()), q = bignum(fields.next());
    BnPtr dmp1(BN_new()), dmq1(BN_new()), pm1(BN_dup(p.get())), qm1(BN_dup(q.get()));
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                         OSSL_PARAM_BLD_free);
    bool ok = n && e && d && iqmp && p && q && dmp1 && dmq1 && pm1 && qm1 && context && build &&
              BN_sub_word(pm1.get(), 1) && BN_sub_word(qm1.get(), 1) &&
              BN_mod(dmp1.get(), d.get(), pm1.get(), context.get()) &&
              BN_mod(dmq1.get(), d.get(), qm1.get(), context.get());
    const std::pair<const char*, const BIGNUM*> params[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()},
    };
    for (const auto& [name, value] : params)
        ok = ok && OSSL_PARAM_BLD_push_BN(build.get(), name, value);
    OSSL_PARAM* built = ok ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* fromData = built ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    ok = fromData && EVP_PKEY_fromdata_init(fromData) == 1 &&
         EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_KEYPAIR, built) == 1;
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(built);
    if (!ok) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        throw PrivateKeyReadError(std::string(BadKey));
    }
    return PkeyPtr(key, EVP_PKEY_free);
}

int passphraseCallback(char* buffer, int size, int, void* user)
{
    const auto* passphrase = static_cast<const std::optional<std::string>*>(user);
    if (!*passphrase)
        return 0;
    const size_t length = std::min((*passphrase)->size(), static_cast<size_t>(size));
    std::memcpy(buffer, (*passphrase)->data(), length);
    return static_cast<int>(length);
}

PkeyPtr pemRsaKey(std::string_view text, const std::optional<std::string>& passphrase)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback,
                                              const_cast<std::optional<std::string>*>(&passphrase))
                    : nullptr,
                EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        ERR_clear_error();
        throw PrivateKeyReadError(std::string(BadKey));
    }
    return key;
}

int connectAgent()
{
    const char* path = std::getenv("SSH_AUTH_SOCK");
    sockaddr_un address{};
    if (!path || !*path || std::strlen(path) >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string_view algorithm(Hash hash)
{
    return hash == Hash::Sha512 ? "rsa-sha2-512" : "rsa-sha2-256";
}

std::optional<Bytes> renamedBlob(ByteView blob, Hash hash)
{
    Strings fields(blob);
    const auto type = fields.next();
    const auto e = fields.next();
    const auto n = fields.next();
    if (!type || toString(*type) != "ssh-rsa" || !e || !n)
        return std::nullopt;
    Bytes renamed;
    PuttyKey::putString(renamed, asBytes(algorithm(hash)));
    PuttyKey::putString(renamed, *e);
    PuttyKey::putString(renamed, *n);
    return renamed;
}

Bytes signWithKey(std::string_view keyText, const std::optional<std::string>& passphrase, ByteView data, Hash hash)
{
    PkeyPtr key = keyText.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos
                      ? openSshRsaKey(keyText, passphrase)
                      : pemRsaKey(keyText, passphrase);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    Bytes signature;
    bool ok = context && EVP_DigestSignInit(context.get(), nullptr, hash == Hash::Sha512 ? EVP_sha512() : EVP_sha256(),
                                                 nullptr, key.get()) == 1 &&
              EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) == 1;
        signature.resize(length);
    }
    if (!ok) {
        ERR_clear_error();
        throw PrivateKeyReadError(std::string(BadKey));
    }
    return signature;
}

std::optional<Bytes> signWithAgent(ByteView blob, ByteView data, platform::Deadline until, Hash hash)
{
    const int fd = connectAgent();
    if (fd < 0)
        return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    Bytes body{SignRequest};
    PuttyKey::putString(body, blob);
    PuttyKey::putString(body, data);
    putU32(body, hash == Hash::Sha512 ? RsaSha2_512Flag : RsaSha2_256Flag);
    Bytes frame;
    putU32(frame, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    try {
        Net::writeAll(fd, frame, until);
        const Bytes header = Net::readExact(fd, 4, until);
        const uint32_t length = readU32(header);
        if (length == 0 || length > MaxAgentReply)
            return std::nullopt;
        const Bytes reply = Net::readExact(fd, length, until);
        if (reply[0] != SignResponse)
            return std::nullopt;
        Strings outer(ByteView(reply).subspan(1));
        const auto signatureBlob = outer.next();
        if (!signatureBlob)
            return std::nullopt;
        Strings inner(*signatureBlob);
        const auto name = inner.next();
        auto signature = inner.next();
        if (!name || toString(*name) != algorithm(hash) || !signature)
            return std::nullopt;
        return signature;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace ostrel::sessions::RsaSha2
