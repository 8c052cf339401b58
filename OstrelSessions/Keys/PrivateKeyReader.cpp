#include "OstrelSessions/Keys/PrivateKeyReader.h"

#include "OstrelSessions/Keys/BcryptPbkdf.h"
#include "OstrelSessions/Keys/PuttyKey.h"
#include "OstrelSessions/Keys/SteppedKdf.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace ostrel::sessions {

namespace {

using Reason = PrivateKeyReadError::Reason;

constexpr std::string_view BadFormat = "The key is damaged, or it is not a private key.";
// A decryption that does not check out: another passphrase and a damaged file look the same.
constexpr std::string_view WrongOrDamaged = "The passphrase is wrong, or the key file is damaged.";
// The check words agreed, so the passphrase was right and something after them changed.
constexpr std::string_view OpenedButDamaged = "The passphrase is right, but the key file is damaged.";

PrivateKeyReadError unsupported(const std::string& sentence)
{
    return PrivateKeyReadError(Reason::Unsupported, sentence);
}

void wipe(Bytes& bytes)
{
    sodium_memzero(bytes.data(), bytes.size());
}

// Reads the fixed-size fields of the container that SSH strings don't cover.
class Cursor {
public:
    explicit Cursor(ByteView data) : m_data(data) {}
    std::optional<uint32_t> u32()
    {
        if (m_data.size() - m_position < 4)
            return std::nullopt;
        const uint8_t* p = m_data.data() + m_position;
        m_position += 4;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    std::optional<uint8_t> u8()
    {
        if (m_position >= m_data.size())
            return std::nullopt;
        return m_data[m_position++];
    }
    std::optional<Bytes> string()
    {
        PuttyKey::Reader reader(m_data.subspan(m_position));
        std::optional<Bytes> out = reader.string();
        if (out)
            m_position += 4 + out->size();
        return out;
    }
    Bytes need()
    {
        std::optional<Bytes> out = string();
        if (!out)
            throw PrivateKeyReadError(std::string(BadFormat));
        return std::move(*out);
    }

private:
    ByteView m_data;
    size_t m_position = 0;
};

struct CipherInfo {
    std::string_view name;
    const EVP_CIPHER* (*cipher)();
    size_t keyLength;
};

// The ciphers OpenSSH writes keys with that the SSH library can also read.
constexpr CipherInfo Ciphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24},
    {"aes256-ctr", EVP_aes_256_ctr, 32}, {"aes128-cbc", EVP_aes_128_cbc, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24}, {"aes256-cbc", EVP_aes_256_cbc, 32},
};

Bytes decryptSection(const std::string& cipherName, const Bytes& kdfOptions, const Bytes& section,
                     const std::optional<std::string>& passphrase, const platform::CancelToken& cancel)
{
    const CipherInfo* info = nullptr;
    for (const CipherInfo& candidate : Ciphers)
        if (candidate.name == cipherName)
            info = &candidate;
    if (!info)
        throw unsupported("The key is encrypted with " + cipherName + ", which Ostrel can't read.");
    if (!passphrase || passphrase->empty())
        throw PrivateKeyReadError(Reason::NeedsPassphrase, "The private key is encrypted and needs a passphrase.");
    Cursor options(kdfOptions);
    const Bytes salt = options.need();
    const std::optional<uint32_t> rounds = options.u32();
    if (!rounds || section.empty() || section.size() % 16 != 0)
        throw PrivateKeyReadError(std::string(BadFormat));
    if (*rounds > PrivateKeyReader::bcryptRoundsCap())
        throw KeyCostError(fmt::format(
            "This key file asks for more work to unlock than Ostrel allows: {} bcrypt {}, where Ostrel takes at most "
            "{}. Save it again with fewer, for example with ssh-keygen -p -a 100 -f and the key's file.",
            *rounds, *rounds == 1 ? "round" : "rounds", PrivateKeyReader::bcryptRoundsCap()));
    std::optional<Bytes> material =
        bcryptPbkdf(asBytes(*passphrase), salt, *rounds, info->keyLength + 16, cancel);
    if (!material)
        throw PrivateKeyReadError(std::string(BadFormat));
    Bytes plain(section.size() + 16);
    int written = 0, tail = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const bool ok = context
        && EVP_DecryptInit_ex(context, info->cipher(), nullptr, material->data(),
                              material->data() + info->keyLength) == 1
        && EVP_CIPHER_CTX_set_padding(context, 0) == 1
        && EVP_DecryptUpdate(context, plain.data(), &written, section.data(),
                             static_cast<int>(section.size())) == 1
        && EVP_DecryptFinal_ex(context, plain.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    wipe(*material);
    if (!ok) {
        wipe(plain);
        throw PrivateKeyReadError(std::string(BadFormat));
    }
    plain.resize(section.size());
    return plain;
}

// ---- Whether a decrypted private section holds together

struct BnFree {
    void operator()(BIGNUM* value) const { BN_clear_free(value); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnContext = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// OpenSSH reads no number of a key past 16384 bits (and a sign byte). The checks below do
// arithmetic on what the file holds, which past that size could take hours.
constexpr size_t MaxMpintBytes = 16384 / 8 + 1;
// A DSA key's private x lies below q, which OpenSSH makes 160 bits long (FIPS 186 allows 256).
constexpr int MaxDsaSubgroupBits = 256;

// An SSH mpint that must be positive, as OpenSSH reads the fields of its own keys.
BnPtr positive(const std::optional<Bytes>& bytes)
{
    if (!bytes || bytes->empty() || bytes->size() > MaxMpintBytes || ((*bytes)[0] & 0x80))
        return nullptr;
    BnPtr value(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
    return value && !BN_is_zero(value.get()) ? std::move(value) : nullptr;
}

bool isOne(const BIGNUM* value) { return BN_is_one(value) == 1; }

// n = p q, e d = 1 modulo p - 1 and q - 1, and iqmp q = 1 modulo p.
bool rsaHoldsTogether(Cursor& cursor)
{
    const BnPtr n = positive(cursor.string()), e = positive(cursor.string()), d = positive(cursor.string());
    const BnPtr iqmp = positive(cursor.string()), p = positive(cursor.string()), q = positive(cursor.string());
    BnContext context(BN_CTX_new(), BN_CTX_free);
    BnPtr product(BN_new()), ed(BN_new()), pm1(p ? BN_dup(p.get()) : nullptr), qm1(q ? BN_dup(q.get()) : nullptr),
        left(BN_new());
    if (!n || !e || !d || !iqmp || !p || !q || !context || !product || !ed || !pm1 || !qm1 || !left)
        return false;
    if (isOne(p.get()) || isOne(q.get()) || BN_sub_word(pm1.get(), 1) != 1 || BN_sub_word(qm1.get(), 1) != 1)
        return false;
    if (BN_mul(product.get(), p.get(), q.get(), context.get()) != 1 || BN_cmp(product.get(), n.get()) != 0)
        return false;
    if (BN_mul(ed.get(), e.get(), d.get(), context.get()) != 1)
        return false;
    if (BN_mod(left.get(), ed.get(), pm1.get(), context.get()) != 1 || !isOne(left.get()))
        return false;
    if (BN_mod(left.get(), ed.get(), qm1.get(), context.get()) != 1 || !isOne(left.get()))
        return false;
    return BN_mod_mul(left.get(), iqmp.get(), q.get(), p.get(), context.get()) == 1 && isOne(left.get());
}

// The secret is the seed and the public key after it; the seed must make that public key.
bool ed25519HoldsTogether(Cursor& cursor)
{
    const std::optional<Bytes> publicKey = cursor.string();
    std::optional<Bytes> secret = cursor.string();
    if (!publicKey || !secret || publicKey->size() != crypto_sign_PUBLICKEYBYTES ||
        secret->size() != crypto_sign_SECRETKEYBYTES) {
        if (secret)
            wipe(*secret);
        return false;
    }
    Bytes madePublic(crypto_sign_PUBLICKEYBYTES), madeSecret(crypto_sign_SECRETKEYBYTES);
    const bool ok = crypto_sign_seed_keypair(madePublic.data(), madeSecret.data(), secret->data()) == 0 &&
                    madePublic == *publicKey &&
                    std::equal(publicKey->begin(), publicKey->end(), secret->begin() + crypto_sign_SEEDBYTES);
    wipe(madeSecret);
    wipe(*secret);
    return ok;
}

// The private scalar must lie below the group's order and make the public point.
bool ecdsaHoldsTogether(Cursor& cursor, std::string_view type)
{
    const std::optional<Bytes> curve = cursor.string(), point = cursor.string();
    const BnPtr scalar = positive(cursor.string());
    if (!curve || !point || !scalar || type != "ecdsa-sha2-" + toString(*curve))
        return false;
    const std::string_view name = type.substr(std::string_view("ecdsa-sha2-").size());
    const int nid = name == "nistp256" ? NID_X9_62_prime256v1
        : name == "nistp384"           ? NID_secp384r1
        : name == "nistp521"           ? NID_secp521r1
                                       : NID_undef;
    if (nid == NID_undef)
        return false;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    BnContext context(BN_CTX_new(), BN_CTX_free);
    if (!group || !context)
        return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> given(EC_POINT_new(group.get()), EC_POINT_free),
        made(EC_POINT_new(group.get()), EC_POINT_free);
    const bool ok = given && made &&
                    EC_POINT_oct2point(group.get(), given.get(), point->data(), point->size(), context.get()) == 1 &&
                    BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) < 0 &&
                    EC_POINT_mul(group.get(), made.get(), scalar.get(), nullptr, nullptr, context.get()) == 1 &&
                    EC_POINT_cmp(group.get(), made.get(), given.get(), context.get()) == 0;
    ERR_clear_error();
    return ok;
}

// y = g^x modulo p, with x below q.
bool dsaHoldsTogether(Cursor& cursor)
{
    const BnPtr p = positive(cursor.string()), q = positive(cursor.string()), g = positive(cursor.string());
    const BnPtr y = positive(cursor.string()), x = positive(cursor.string());
    BnContext context(BN_CTX_new(), BN_CTX_free);
    BnPtr made(BN_new());
    const bool ok = p && q && g && y && x && context && made && BN_is_odd(p.get()) &&
                    BN_num_bits(q.get()) <= MaxDsaSubgroupBits && BN_cmp(x.get(), q.get()) < 0 &&
                    BN_mod_exp_mont_consttime(made.get(), g.get(), x.get(), p.get(), context.get(), nullptr) == 1 &&
                    BN_cmp(made.get(), y.get()) == 0;
    ERR_clear_error();
    return ok;
}

// Past the check words: the key's type is the one of the file's public key, its private parts
// make that public key (which is compared whole below), and the comment is followed by the
// padding OpenSSH writes (1, 2, 3, ...). Nothing else in the section can be checked: the
// format has no checksum, so a change inside the comment's text goes untold.
bool sectionHoldsTogether(const Bytes& plain, const Bytes& filePublicKey)
{
    Cursor cursor(ByteView(plain).subspan(8));
    const std::optional<Bytes> type = cursor.string();
    PuttyKey::Reader publicReader(filePublicKey);
    const std::optional<Bytes> publicType = publicReader.string();
    if (!type || !publicType || *type != *publicType)
        return false;
    const std::string name = toString(*type);
    bool parts = false;
    if (name == "ssh-rsa")
        parts = rsaHoldsTogether(cursor);
    else if (name == "ssh-ed25519")
        parts = ed25519HoldsTogether(cursor);
    else if (name.starts_with("ecdsa-sha2-"))
        parts = ecdsaHoldsTogether(cursor, name);
    else if (name == "ssh-dss")
        parts = dsaHoldsTogether(cursor);
    else
        return true;    // a type Ostrel can't use is refused by name as it is read
    if (!parts || !cursor.string())
        return false;
    uint8_t expected = 1;
    for (std::optional<uint8_t> pad = cursor.u8(); pad; pad = cursor.u8(), ++expected)
        if (*pad != expected)
            return false;
    return true;
}

// The public blob rebuilt from the private section's first key, as the SSH library does, once
// the section is known to hold together. The section opens with one random word written twice:
// decrypted with another passphrase the two differ. Once they agree the passphrase was right,
// so damage further in is told as damage.
PublicKeyBlob publicFromPrivateSection(const Bytes& plain, bool encrypted, const Bytes& filePublicKey)
{
    Cursor cursor(plain);
    const std::optional<uint32_t> check1 = cursor.u32(), check2 = cursor.u32();
    if (!check1 || !check2 || *check1 != *check2)
        throw PrivateKeyReadError(encrypted ? Reason::WrongPassphrase : Reason::Damaged,
                                  encrypted ? std::string(WrongOrDamaged) : std::string(BadFormat));
    const auto damaged = [encrypted] {
        return encrypted ? PrivateKeyReadError(Reason::OpenedButDamaged, std::string(OpenedButDamaged))
                         : PrivateKeyReadError(std::string(BadFormat));
    };
    if (!sectionHoldsTogether(plain, filePublicKey))
        throw damaged();
    try {
        const std::string type = toString(cursor.need());
        Bytes blob;
        PuttyKey::putString(blob, asBytes(type));
        if (type == "ssh-rsa") {
            const Bytes n = cursor.need(), e = cursor.need();
            PuttyKey::putString(blob, e);
            PuttyKey::putString(blob, n);
        } else if (type == "ssh-ed25519") {
            PuttyKey::putString(blob, cursor.need());
        } else if (type.starts_with("ecdsa-sha2-nistp")) {
            const Bytes curve = cursor.need(), point = cursor.need();
            PuttyKey::putString(blob, curve);
            PuttyKey::putString(blob, point);
        } else if (type == "ssh-dss") {
            for (int i = 0; i < 4; ++i)
                PuttyKey::putString(blob, cursor.need());
        } else {
            throw unsupported("The key is of type " + platform::Text::repairUtf8(type) + ", which Ostrel can't use.");
        }
        if (blob != filePublicKey)
            throw damaged();
        return {type, std::move(blob)};
    } catch (const PrivateKeyReadError& error) {
        if (error.reason() == Reason::Damaged)
            throw damaged();
        throw;
    }
}

// The parts of an "openssh-key-v1" container.
struct OpenSshContainer {
    std::string cipher;
    std::string kdf;
    Bytes kdfOptions;
    std::vector<Bytes> publicKeys;
    Bytes section;      // the private section, still encrypted when cipher is not "none"
    ~OpenSshContainer() { wipe(section); }
};

constexpr std::string_view OpenSshMagic{"openssh-key-v1\0", 15};

OpenSshContainer openSshContainer(std::string_view text)
{
    std::string joined;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty() && !line.starts_with("-----"))
            joined += line;
        start = end + 1;
    }
    std::optional<Bytes> body = platform::Crypto::fromBase64(joined);
    sodium_memzero(joined.data(), joined.size());
    if (!body || body->size() < OpenSshMagic.size() || toString(ByteView(*body).first(15)) != OpenSshMagic)
        throw PrivateKeyReadError(std::string(BadFormat));
    struct WipeBody {
        Bytes& bytes;
        ~WipeBody() { wipe(bytes); }
    } wipeBody{*body};
    Cursor cursor(ByteView(*body).subspan(OpenSshMagic.size()));
    OpenSshContainer container;
    container.cipher = toString(cursor.need());
    container.kdf = toString(cursor.need());
    container.kdfOptions = cursor.need();
    const std::optional<uint32_t> count = cursor.u32();
    if (!count || *count < 1)
        throw PrivateKeyReadError(std::string(BadFormat));
    for (uint32_t i = 0; i < *count; ++i)
        container.publicKeys.push_back(cursor.need());
    container.section = cursor.need();
    return container;
}

// The private section of an "openssh-key-v1" key, decrypted when it is encrypted.
Bytes openSshSection(std::string_view text, const std::optional<std::string>& passphrase,
                     const platform::CancelToken& cancel = {})
{
    const OpenSshContainer container = openSshContainer(text);
    if (container.cipher == "none")
        return container.section;
    if (container.kdf != "bcrypt")
        throw unsupported("The key's passphrase is protected with " + platform::Text::repairUtf8(container.kdf)
                          + ", which Ostrel can't read.");
    return decryptSection(container.cipher, container.kdfOptions, container.section, passphrase, cancel);
}

// The same key as an unencrypted "openssh-key-v1" text.
std::string unencryptedOpenSsh(std::string_view text, const std::optional<std::string>& passphrase,
                               const platform::CancelToken& cancel)
{
    const OpenSshContainer container = openSshContainer(text);
    Bytes plain = openSshSection(text, passphrase, cancel);
    struct WipePlain {
        Bytes& bytes;
        ~WipePlain() { wipe(bytes); }
    } wipePlain{plain};
    publicFromPrivateSection(plain, true, container.publicKeys.front());   // a wrong passphrase, or damage
    Bytes body(OpenSshMagic.begin(), OpenSshMagic.end());
    PuttyKey::putString(body, asBytes("none"));
    PuttyKey::putString(body, asBytes("none"));
    PuttyKey::putString(body, Bytes{});
    const auto count = static_cast<uint32_t>(container.publicKeys.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(static_cast<uint8_t>(count >> shift));
    for (const Bytes& key : container.publicKeys)
        PuttyKey::putString(body, key);
    PuttyKey::putString(body, plain);       // already padded to the cipher's block, a multiple of 8
    std::string encoded = platform::Crypto::base64(body);
    wipe(body);
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < encoded.size(); i += 70)
        out.append(encoded, i, 70).push_back('\n');
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    sodium_memzero(encoded.data(), encoded.size());
    return out;
}

PublicKeyBlob openSshPublicKey(std::string_view text, const std::optional<std::string>& passphrase)
{
    const OpenSshContainer container = openSshContainer(text);
    const bool encrypted = container.cipher != "none";
    Bytes plain = openSshSection(text, passphrase);
    try {
        PublicKeyBlob key = publicFromPrivateSection(plain, encrypted, container.publicKeys.front());
        wipe(plain);
        return key;
    } catch (...) {
        wipe(plain);
        throw;
    }
}

// ---- PEM and PKCS#8 through OpenSSL

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// ---- Encrypted PKCS#8, read and derived here

constexpr std::string_view Pkcs8Begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr std::string_view Pkcs8End = "-----END ENCRYPTED PRIVATE KEY-----";
constexpr std::string_view CancelledSentence =
    "The key's passphrase was not checked: the connection attempt was cancelled.";

using SigPtr = std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)>;

// Every encrypted PKCS#8 block of the text that reads as one, in order. OpenSSL passes over a
// block it cannot read (two bytes of junk, say) and derives the next, so each one counts. One
// pass over the text: a begin line with another begin before its end line is no block (its
// text would hold the second begin line, which is no base64), so it is passed over unread, and
// the end line found once serves every begin before it; a file of a million begin lines and one
// end line reads as fast as a key. The cancel is looked at between blocks.
std::vector<SigPtr> encryptedPkcs8Blocks(std::string_view text, const platform::CancelToken& cancel = {})
{
    std::vector<SigPtr> blocks;
    size_t end = 0;
    bool endSought = false;
    for (size_t at = text.find(Pkcs8Begin); at != std::string_view::npos;) {
        if (cancel.isCancelled())
            throw CancelledError(std::string(CancelledSentence));
        const size_t body = at + Pkcs8Begin.size();
        if (!endSought || (end != std::string_view::npos && end < body)) {
            end = text.find(Pkcs8End, body);
            endSought = true;
        }
        if (end == std::string_view::npos)
            break;
        const size_t next = text.find(Pkcs8Begin, body);
        if (next != std::string_view::npos && next < end) {
            at = next;
            continue;
        }
        std::string base64;
        base64.reserve(end - body);
        for (const char c : text.substr(body, end - body))
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                base64 += c;
        at = next;
        const std::optional<Bytes> der = platform::Crypto::fromBase64(base64);
        if (!der || der->empty())
            continue;
        const unsigned char* cursor = der->data();
        SigPtr sig(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der->size())), X509_SIG_free);
        ERR_clear_error();
        if (sig)
            blocks.push_back(std::move(sig));
    }
    return blocks;
}

uint64_t asNumber(const ASN1_INTEGER* value)
{
    uint64_t out = 0;
    return value && ASN1_INTEGER_get_uint64(&out, value) == 1 ? out : std::numeric_limits<uint64_t>::max();
}

template <class T>
std::unique_ptr<T, void (*)(T*)> unpacked(const ASN1_ITEM* item, const ASN1_TYPE* parameter, void (*free)(T*))
{
    T* value = parameter ? static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)) : nullptr;
    ERR_clear_error();
    return {value, free};
}

// A block names its own derivation cost (PBKDF2 iterations, or scrypt's N, r and p), read here
// before any derivation: the first cap it breaks, as a sentence. OpenSSL writes 2048
// iterations and N 16384, r 8, p 1 by default; the hardest common advice is some 600,000
// iterations.
std::optional<std::string> pkcs8CostProblem(const X509_SIG& sig)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(&sig, &algorithm, nullptr);
    const auto refusal = [](const std::string& asked, const std::string& allowed) {
        return fmt::format("This key file asks for more work to unlock than Ostrel allows: {}, where Ostrel takes at "
                           "most {}. Save it again with OpenSSL's usual settings, for example with openssl pkcs8 "
                           "-topk8 -v2 aes-256-cbc and the key's file.",
                           asked, allowed);
    };
    const auto iterations = [&](uint64_t count) -> std::optional<std::string> {
        if (count > PrivateKeyReader::pbkdf2IterationsCap())
            return refusal(fmt::format("{} PBKDF2 iterations", count),
                           fmt::format("{}", PrivateKeyReader::pbkdf2IterationsCap()));
        return std::nullopt;
    };
    if (!algorithm)
        return std::nullopt;
    if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
        // The older schemes (PKCS#5 v1.5, PKCS#12) carry a salt and an iteration count.
        const auto pbe = unpacked(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter, PBEPARAM_free);
        return pbe ? iterations(asNumber(pbe->iter)) : std::nullopt;
    }
    const auto pbe2 = unpacked(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter, PBE2PARAM_free);
    if (!pbe2 || !pbe2->keyfunc)
        return std::nullopt;
    const X509_ALGOR* kdf = pbe2->keyfunc;
    const int kdfNid = OBJ_obj2nid(kdf->algorithm);
    if (kdfNid == NID_id_pbkdf2) {
        const auto params = unpacked(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter, PBKDF2PARAM_free);
        return params ? iterations(asNumber(params->iter)) : std::nullopt;
    }
    if (kdfNid != NID_id_scrypt)
        return std::nullopt;
    const auto params = unpacked(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter, SCRYPT_PARAMS_free);
    if (!params)
        return std::nullopt;
    const uint64_t n = asNumber(params->costParameter), r = asNumber(params->blockSize),
                   p = asNumber(params->parallelizationParameter);
    if (r > MaxScryptBlockSize)
        return refusal(fmt::format("a scrypt block size (r) of {}", r), fmt::format("{}", MaxScryptBlockSize));
    if (p > MaxScryptParallelism)
        return refusal(fmt::format("a scrypt parallelism (p) of {}", p), fmt::format("{}", MaxScryptParallelism));
    // scrypt holds 128 bytes for each of N times r blocks.
    const uint64_t mostN = MaxScryptMemoryBytes / 128 / std::max<uint64_t>(r, 1);
    if (n > mostN)
        return refusal(fmt::format("a scrypt cost (N) of {} at a block size (r) of {}", n, r),
                       fmt::format("N {} at that block size ({} MiB of memory)", mostN, MaxScryptMemoryBytes >> 20));
    return std::nullopt;
}

using MdPtr = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;

MdPtr fetchDigest(int nid)
{
    const char* name = OBJ_nid2sn(nid);
    MdPtr digest(name ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr, EVP_MD_free);
    ERR_clear_error();
    if (!digest)
        throw unsupported("The key is protected with a hash Ostrel can't use.");
    return digest;
}

Bytes octets(const ASN1_OCTET_STRING* value)
{
    if (!value)
        throw PrivateKeyReadError(std::string(BadFormat));
    return Bytes(value->data, value->data + value->length);
}

struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() { wipe(bytes); }
};

// The block's key, decrypted with the passphrase. The derivation is ours and looks at `cancel`
// between short steps, so a cancel ends it at once and nothing is left running.
PkeyPtr decryptPkcs8(const X509_SIG& sig, const std::optional<std::string>& passphrase,
                     const platform::CancelToken& cancel)
{
    if (!passphrase || passphrase->empty())
        throw PrivateKeyReadError(Reason::NeedsPassphrase, "The private key is encrypted and needs a passphrase.");
    if (const auto problem = pkcs8CostProblem(sig))
        throw KeyCostError(*problem);
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* encrypted = nullptr;
    X509_SIG_get0(&sig, &algorithm, &encrypted);
    if (!algorithm || !encrypted)
        throw PrivateKeyReadError(std::string(BadFormat));
    const std::string cancelled(CancelledSentence);
    const SteppedKdf::Stop stop{cancel, cancelled};
    const ByteView pass = asBytes(*passphrase);
    const auto fetchCipher = [](int nid) {
        const char* name = OBJ_nid2sn(nid);
        CipherPtr cipher(name ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr, EVP_CIPHER_free);
        ERR_clear_error();
        if (!cipher)
            throw unsupported("The key is encrypted with a cipher Ostrel can't read.");
        return cipher;
    };
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context)
        throw PrivateKeyReadError(std::string(BadFormat));
    CipherPtr cipher(nullptr, EVP_CIPHER_free);
    WipedBytes key, iv;
    const int schemeNid = OBJ_obj2nid(algorithm->algorithm);
    if (schemeNid == NID_pbes2) {
        const auto pbe2 = unpacked(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter, PBE2PARAM_free);
        if (!pbe2 || !pbe2->keyfunc || !pbe2->encryption)
            throw PrivateKeyReadError(std::string(BadFormat));
        cipher = fetchCipher(OBJ_obj2nid(pbe2->encryption->algorithm));
        // The cipher's parameters (its IV) come from the block.
        if (EVP_DecryptInit_ex(context.get(), cipher.get(), nullptr, nullptr, nullptr) != 1
            || EVP_CIPHER_asn1_to_param(context.get(), pbe2->encryption->parameter) <= 0) {
            ERR_clear_error();
            throw PrivateKeyReadError(std::string(BadFormat));
        }
        const int keyLength = EVP_CIPHER_CTX_get_key_length(context.get());
        if (keyLength <= 0)
            throw PrivateKeyReadError(std::string(BadFormat));
        const X509_ALGOR* kdf = pbe2->keyfunc;
        const int kdfNid = OBJ_obj2nid(kdf->algorithm);
        const auto fits = [&](const ASN1_INTEGER* stated) {
            if (stated && asNumber(stated) != static_cast<uint64_t>(keyLength))
                throw PrivateKeyReadError(std::string(BadFormat));
        };
        if (kdfNid == NID_id_pbkdf2) {
            const auto params = unpacked(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter, PBKDF2PARAM_free);
            if (!params || !params->salt || params->salt->type != V_ASN1_OCTET_STRING)
                throw PrivateKeyReadError(std::string(BadFormat));
            fits(params->keylength);
            int prfNid = params->prf ? OBJ_obj2nid(params->prf->algorithm) : NID_hmacWithSHA1;
            int digestNid = NID_undef;
            if (!EVP_PBE_find(EVP_PBE_TYPE_PRF, prfNid, nullptr, &digestNid, nullptr))
                throw unsupported("The key is protected with a hash Ostrel can't use.");
            const MdPtr digest = fetchDigest(digestNid);
            key.bytes = SteppedKdf::pbkdf2(digest.get(), pass, octets(params->salt->value.octet_string),
                                           asNumber(params->iter), static_cast<size_t>(keyLength), stop);
        } else if (kdfNid == NID_id_scrypt) {
            const auto params = unpacked(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter, SCRYPT_PARAMS_free);
            if (!params)
                throw PrivateKeyReadError(std::string(BadFormat));
            fits(params->keyLength);
            const uint64_t n = asNumber(params->costParameter);
            if (n < 2 || (n & (n - 1)) != 0)
                throw PrivateKeyReadError(std::string(BadFormat));
            key.bytes = SteppedKdf::scrypt(pass, octets(params->salt), n, asNumber(params->blockSize),
                                           asNumber(params->parallelizationParameter),
                                           static_cast<size_t>(keyLength), stop);
        } else {
            throw unsupported("The key is protected in a way Ostrel can't read.");
        }
    } else {
        // The older schemes: PKCS#12's own derivation, or PKCS#5 v1.5's PBKDF1.
        int cipherNid = NID_undef, digestNid = NID_undef;
        EVP_PBE_KEYGEN* keygen = nullptr;
        if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, schemeNid, &cipherNid, &digestNid, &keygen) || cipherNid == NID_undef
            || (keygen != &PKCS12_PBE_keyivgen && keygen != &PKCS5_PBE_keyivgen)) {
            ERR_clear_error();
            throw unsupported("The key is protected in a way Ostrel can't read.");
        }
        const auto params = unpacked(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter, PBEPARAM_free);
        if (!params)
            throw PrivateKeyReadError(std::string(BadFormat));
        cipher = fetchCipher(cipherNid);
        const MdPtr digest = fetchDigest(digestNid);
        const size_t keyLength = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()));
        const size_t ivLength = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get()));
        const Bytes salt = octets(params->salt);
        const uint64_t count = asNumber(params->iter);
        if (keygen == &PKCS12_PBE_keyivgen) {
            key.bytes = SteppedKdf::pkcs12(digest.get(), pass, salt, 1, count, keyLength, stop);
            if (ivLength)
                iv.bytes = SteppedKdf::pkcs12(digest.get(), pass, salt, 2, count, ivLength, stop);
        } else {
            if (keyLength != 8 || ivLength != 8)
                throw unsupported("The key is protected in a way Ostrel can't read.");
            WipedBytes both{SteppedKdf::pbkdf1(digest.get(), pass, salt, count, 16, stop)};
            key.bytes.assign(both.bytes.begin(), both.bytes.begin() + 8);
            iv.bytes.assign(both.bytes.begin() + 8, both.bytes.end());
        }
        if (EVP_DecryptInit_ex(context.get(), cipher.get(), nullptr, nullptr, nullptr) != 1) {
            ERR_clear_error();
            throw unsupported("The key is encrypted with a cipher Ostrel can't read.");
        }
    }
    WipedBytes plain{Bytes(static_cast<size_t>(encrypted->length) + 64)};
    int written = 0, tail = 0;
    const bool decryptedWhole =
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), iv.bytes.empty() ? nullptr : iv.bytes.data()) == 1
        && EVP_DecryptUpdate(context.get(), plain.bytes.data(), &written, encrypted->data, encrypted->length) == 1
        && EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + written, &tail) == 1;
    ERR_clear_error();
    if (!decryptedWhole)
        throw PrivateKeyReadError(Reason::WrongPassphrase, std::string(WrongOrDamaged));
    const unsigned char* cursor = plain.bytes.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, written + tail), PKCS8_PRIV_KEY_INFO_free);
    PkeyPtr out(info ? EVP_PKCS82PKEY(info.get()) : nullptr, EVP_PKEY_free);
    ERR_clear_error();
    if (!out)
        throw PrivateKeyReadError(Reason::WrongPassphrase, std::string(WrongOrDamaged));
    return out;
}

bool holdsEncryptedPkcs8(std::string_view text) { return text.find(Pkcs8Begin) != std::string_view::npos; }

// The key of a text holding encrypted PKCS#8 blocks: every block is held to the caps, so none
// that comes after a junk one goes uncapped, and the first that reads is the one decrypted.
PkeyPtr encryptedPkcs8Key(std::string_view text, const std::optional<std::string>& passphrase,
                          const platform::CancelToken& cancel)
{
    const std::vector<SigPtr> blocks = encryptedPkcs8Blocks(text, cancel);
    for (const SigPtr& block : blocks)
        if (const auto problem = pkcs8CostProblem(*block))
            throw KeyCostError(*problem);
    if (blocks.empty())
        throw PrivateKeyReadError(std::string(BadFormat));
    return decryptPkcs8(*blocks.front(), passphrase, cancel);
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

// Why OpenSSL refused a PEM key: its decryption failed (another passphrase), it asked for a
// passphrase none was given for, or the text itself did not read. The error queue is emptied.
bool isEncryptedPem(std::string_view text)
{
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
           text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos;
}

// An encrypted key decrypted with another passphrase may pass the padding check and fail only
// as it is read; that is told as it is, since damage looks the same.
PrivateKeyReadError pemFailure(const std::optional<std::string>& passphrase, bool encrypted)
{
    bool badDecrypt = false;
    bool noPassphrase = false;
    while (const unsigned long code = ERR_get_error()) {
        const int reason = ERR_GET_REASON(code);
        badDecrypt = badDecrypt || reason == PEM_R_BAD_DECRYPT || reason == EVP_R_BAD_DECRYPT;
        noPassphrase = noPassphrase || reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_PROBLEMS_GETTING_PASSWORD;
    }
    if (noPassphrase && (!passphrase || passphrase->empty() || !badDecrypt))
        return PrivateKeyReadError(Reason::NeedsPassphrase, "The private key is encrypted and needs a passphrase.");
    if (badDecrypt || (encrypted && passphrase && !passphrase->empty()))
        return PrivateKeyReadError(Reason::WrongPassphrase, std::string(WrongOrDamaged));
    return PrivateKeyReadError(std::string(BadFormat));
}

void putBignum(Bytes& blob, const EVP_PKEY* key, const char* name)
{
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
        throw PrivateKeyReadError(std::string(BadFormat));
    Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    BN_free(value);
    if (!bytes.empty() && (bytes[0] & 0x80))
        bytes.insert(bytes.begin(), 0);     // an mpint is signed
    PuttyKey::putString(blob, bytes);
}

// A PEM key: encrypted PKCS#8 through our own derivation, which a cancel ends; everything else
// through OpenSSL, whose traditional PEM encryption costs one hash.
PkeyPtr pemKey(std::string_view text, const std::optional<std::string>& passphrase, const platform::CancelToken& cancel)
{
    if (holdsEncryptedPkcs8(text))
        return encryptedPkcs8Key(text, passphrase, cancel);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback,
                                              const_cast<std::optional<std::string>*>(&passphrase))
                    : nullptr,
                EVP_PKEY_free);
    if (!key)
        throw pemFailure(passphrase, isEncryptedPem(text));
    return key;
}

PublicKeyBlob pemPublicKey(std::string_view text, const std::optional<std::string>& passphrase)
{
    const PkeyPtr key = pemKey(text, passphrase, {});
    Bytes blob;
    const auto put = [&](std::string_view s) { PuttyKey::putString(blob, asBytes(s)); };
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        put("ssh-rsa");
        putBignum(blob, key.get(), OSSL_PKEY_PARAM_RSA_E);
        putBignum(blob, key.get(), OSSL_PKEY_PARAM_RSA_N);
        return {"ssh-rsa", std::move(blob)};
    case EVP_PKEY_DSA:
        put("ssh-dss");
        for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                 OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY})
            putBignum(blob, key.get(), name);
        return {"ssh-dss", std::move(blob)};
    case EVP_PKEY_ED25519: {
        Bytes raw(32);
        size_t length = raw.size();
        if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != 32)
            throw PrivateKeyReadError(std::string(BadFormat));
        put("ssh-ed25519");
        PuttyKey::putString(blob, raw);
        return {"ssh-ed25519", std::move(blob)};
    }
    case EVP_PKEY_EC: {
        char group[64] = {};
        if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                           sizeof group, nullptr) != 1)
            throw PrivateKeyReadError(std::string(BadFormat));
        const std::string_view name = group;
        const std::string_view curve = name == "prime256v1" || name == "P-256" ? "nistp256"
            : name == "secp384r1" || name == "P-384"                          ? "nistp384"
            : name == "secp521r1" || name == "P-521"                          ? "nistp521"
                                                                              : "";
        if (curve.empty())
            throw unsupported("The key's curve " + std::string(name) + " isn't one Ostrel can use.");
        EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       "uncompressed");
        Bytes point(200);
        size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &length) != 1)
            throw PrivateKeyReadError(std::string(BadFormat));
        point.resize(length);
        const std::string type = "ecdsa-sha2-" + std::string(curve);
        put(type);
        put(curve);
        PuttyKey::putString(blob, point);
        return {type, std::move(blob)};
    }
    default:
        throw unsupported("The key is of a type Ostrel can't use.");
    }
}

// The same key as an unencrypted PKCS#8 text, through memory that is wiped when freed.
std::string unencryptedPem(std::string_view text, const std::optional<std::string>& passphrase,
                           const platform::CancelToken& cancel)
{
    const PkeyPtr key = pemKey(text, passphrase, cancel);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_secmem()), BIO_free);
    BUF_MEM* written = nullptr;
    if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        BIO_get_mem_ptr(out.get(), &written) != 1 || !written) {
        ERR_clear_error();
        throw PrivateKeyReadError(std::string(BadFormat));
    }
    return std::string(written->data, written->length);
}

} // namespace

namespace {
std::atomic<uint32_t> bcryptRoundsInForce{MaxBcryptRounds};
std::atomic<uint64_t> pbkdf2IterationsInForce{MaxPbkdf2Iterations};
} // namespace

void PrivateKeyReader::lowerDerivationCaps(uint32_t bcryptRounds, uint64_t pbkdf2Iterations)
{
    uint32_t rounds = bcryptRoundsInForce.load();
    while (bcryptRounds < rounds && !bcryptRoundsInForce.compare_exchange_weak(rounds, bcryptRounds)) {
    }
    uint64_t iterations = pbkdf2IterationsInForce.load();
    while (pbkdf2Iterations < iterations && !pbkdf2IterationsInForce.compare_exchange_weak(iterations, pbkdf2Iterations)) {
    }
}

uint32_t PrivateKeyReader::bcryptRoundsCap() { return bcryptRoundsInForce.load(); }
uint64_t PrivateKeyReader::pbkdf2IterationsCap() { return pbkdf2IterationsInForce.load(); }

std::optional<std::string> PrivateKeyReader::decrypted(std::string_view keyText,
                                                       const std::optional<std::string>& passphrase,
                                                       const platform::CancelToken& cancel)
{
    if (keyText.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) {
        if (openSshContainer(keyText).cipher == "none") {
            openSshPublicKey(keyText, passphrase);
            return std::nullopt;
        }
        return unencryptedOpenSsh(keyText, passphrase, cancel);
    }
    if (!isEncryptedPem(keyText)) {
        pemPublicKey(keyText, passphrase);
        return std::nullopt;
    }
    return unencryptedPem(keyText, passphrase, cancel);
}

Bytes PrivateKeyReader::openSshPrivateSection(std::string_view keyText,
                                              const std::optional<std::string>& passphrase)
{
    return openSshSection(keyText, passphrase);
}

bool PrivateKeyReader::isEncryptedOpenSsh(std::string_view keyText)
{
    try {
        return openSshContainer(keyText).cipher != "none";
    } catch (const PrivateKeyReadError&) {
        return false;
    }
}

PublicKeyBlob PrivateKeyReader::publicKey(std::string_view keyText,
                                          const std::optional<std::string>& passphrase)
{
    if (keyText.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos)
        return openSshPublicKey(keyText, passphrase);
    return pemPublicKey(keyText, passphrase);
}

} // namespace ostrel::sessions
