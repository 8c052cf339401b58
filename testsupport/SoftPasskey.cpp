#include "testsupport/SoftPasskey.h"

#include "OstrelPlatform/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace ostrel::testsupport {

struct SoftPasskey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

std::string base64Url(ByteView bytes)
{
    std::string text = platform::Crypto::base64(bytes);
    std::string out;
    for (char c : text)
        if (c != '=')
            out += c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

SoftPasskey::SoftPasskey() : m_key(std::make_unique<Key>()), m_credentialId(platform::Crypto::randomBytes(32))
{
    m_key->pkey = EVP_EC_gen("P-256");
    if (!m_key->pkey)
        throw std::runtime_error("SoftPasskey: no P-256 key");
}

SoftPasskey::~SoftPasskey() = default;

std::string SoftPasskey::credentialIdText() const
{
    return base64Url(m_credentialId);
}

namespace {

Bytes coordinate(EVP_PKEY* pkey, const char* name)
{
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &number);
    Bytes out(32);
    BN_bn2binpad(number, out.data(), 32);
    BN_free(number);
    return out;
}

} // namespace

std::string SoftPasskey::x() const
{
    return base64Url(coordinate(m_key->pkey, OSSL_PKEY_PARAM_EC_PUB_X));
}

std::string SoftPasskey::y() const
{
    return base64Url(coordinate(m_key->pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
}

SoftPasskey::Assertion SoftPasskey::sign(const std::string& rpId, const std::string& origin,
                                         const std::string& challenge)
{
    Assertion assertion;
    const std::string client = R"({"type":"webauthn.get","challenge":")" + challenge + R"(","origin":")" + origin
        + R"(","crossOrigin":false})";
    assertion.clientDataJson = toBytes(client);
    auto [data, signature] = signFor(rpId, platform::Crypto::sha256(assertion.clientDataJson));
    assertion.authenticatorData = std::move(data);
    assertion.signature = std::move(signature);
    return assertion;
}

std::pair<Bytes, Bytes> SoftPasskey::signFor(const std::string& rpId, ByteView clientDataHash)
{
    Bytes data = platform::Crypto::sha256(asBytes(rpId));
    data.push_back(0x05);   // user present, user verified
    ++m_counter;
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(m_counter >> shift));

    Bytes message = data;
    message.insert(message.end(), clientDataHash.begin(), clientDataHash.end());
    Bytes signature;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, m_key->pkey);
    EVP_DigestSign(context, nullptr, &length, message.data(), message.size());
    signature.resize(length);
    EVP_DigestSign(context, signature.data(), &length, message.data(), message.size());
    signature.resize(length);
    EVP_MD_CTX_free(context);
    return {std::move(data), std::move(signature)};
}

} // namespace ostrel::testsupport
