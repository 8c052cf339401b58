#pragma once
// Service-account keys for the Vertex tests, made by openssl when first asked (a PKCS#8 key,
// the same key as PKCS#1 PEM and DER, the same key encrypted, and its public half), and a
// token endpoint for the loopback provider server that checks the grant type and verifies
// the JWT's RS256 signature with openssl before it hands out a token.

#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Crypto.h"

#include "testsupport/Command.h"
#include "testsupport/ProviderServer.h"
#include "testsupport/TempHome.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ostrel::ai::testing {

struct TestKey {
    std::string pkcs8Pem;
    std::string pkcs1Pem;
    std::string encryptedPem;
    std::string publicPem;
    Bytes pkcs1Der;
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline TestKey makeTestKey()
{
    testsupport::TempDir dir("ostrel-vertex-key");
    const auto in = [&](const std::string& name) { return testsupport::shellQuote((dir / name).string()); };
    const std::string steps = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + in("k8.pem") +
        " && openssl rsa -in " + in("k8.pem") + " -traditional -out " + in("k1.pem") +
        " && openssl rsa -in " + in("k8.pem") + " -traditional -outform DER -out " + in("k1.der") +
        " && openssl pkcs8 -topk8 -in " + in("k8.pem") + " -v2 aes-256-cbc -passout pass:secret -out " + in("enc.pem") +
        " && openssl pkey -in " + in("k8.pem") + " -pubout -out " + in("pub.pem");
    if (testsupport::runCommand("( " + steps + " ) 2>&1").exitCode != 0)
        throw std::runtime_error("openssl could not make a test key");
    TestKey key{readFile(dir / "k8.pem"), readFile(dir / "k1.pem"), readFile(dir / "enc.pem"), readFile(dir / "pub.pem"), {}};
    const std::string der = readFile(dir / "k1.der");
    key.pkcs1Der.assign(der.begin(), der.end());
    return key;
}

// Two keys for the whole test run, made once and kept in memory (each test's folders go).
inline const TestKey& testKey(int which)
{
    static const TestKey keys[2] = {makeTestKey(), makeTestKey()};
    return keys[which];
}

inline std::string keyFile(const std::string& email, const std::string& pem, std::optional<std::string> tokenUri = std::nullopt)
{
    JSONObject file{{"type", "service_account"}, {"project_id", "p"}, {"private_key_id", "abc"}, {"private_key", pem},
                    {"client_email", email}};
    if (tokenUri)
        file.set("token_uri", JSON(*tokenUri));
    return JSON(std::move(file)).text();
}

inline std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

inline std::map<std::string, std::string> formOf(std::string_view body)
{
    std::map<std::string, std::string> form;
    size_t at = 0;
    while (at <= body.size()) {
        const size_t end = std::min(body.find('&', at), body.size());
        const std::string_view pair = body.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos)
            form[percentDecoded(pair.substr(0, equals))] = percentDecoded(pair.substr(equals + 1));
        at = end + 1;
    }
    return form;
}

inline std::optional<Bytes> fromBase64Url(std::string text)
{
    for (char& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0)
        text += '=';
    return platform::Crypto::fromBase64(text);
}

// The pieces of a JWT assertion: header, claims (JSON texts) and the signature's bytes.
struct Jwt {
    std::string signingInput;
    std::string header;
    std::string claims;
    Bytes signature;
    std::vector<std::string> pieces;
};

inline std::optional<Jwt> splitJwt(const std::string& assertion)
{
    Jwt jwt;
    std::stringstream parts(assertion);
    std::string piece;
    while (std::getline(parts, piece, '.'))
        jwt.pieces.push_back(piece);
    if (jwt.pieces.size() != 3)
        return std::nullopt;
    const auto header = fromBase64Url(jwt.pieces[0]);
    const auto claims = fromBase64Url(jwt.pieces[1]);
    const auto signature = fromBase64Url(jwt.pieces[2]);
    if (!header || !claims || !signature)
        return std::nullopt;
    jwt.signingInput = jwt.pieces[0] + "." + jwt.pieces[1];
    jwt.header.assign(header->begin(), header->end());
    jwt.claims.assign(claims->begin(), claims->end());
    jwt.signature = *signature;
    return jwt;
}

// openssl's verdict on an RS256 signature.
inline bool opensslVerifies(const std::string& publicPem, const std::string& input, const Bytes& signature)
{
    testsupport::TempDir dir("ostrel-jwt-check");
    writeFile(dir / "pub.pem", publicPem);
    writeFile(dir / "input", input);
    writeFile(dir / "sig", std::string(signature.begin(), signature.end()));
    const auto quoted = [&](const std::string& name) { return testsupport::shellQuote((dir / name).string()); };
    return testsupport::runCommand("openssl dgst -sha256 -verify " + quoted("pub.pem") + " -signature " + quoted("sig") + " " +
                                   quoted("input") + " 2>&1")
               .exitCode == 0;
}

// A token endpoint on `path`: a JWT-bearer grant whose assertion one of the test keys signed
// gets {"access_token": "<prefix>-<n>"} and the `extra` members; anything else a 400.
inline void serveTokens(testsupport::ProviderServer& server, const std::string& path, std::string extra = R"(,"expires_in":3599)",
                        std::string prefix = "ya29.test")
{
    auto issued = std::make_shared<std::atomic<int>>(0);
    server.route(path, [issued, extra, prefix](const testsupport::HttpExchange& request) {
        const auto form = formOf(request.body);
        const auto grant = form.find("grant_type");
        const auto assertion = form.find("assertion");
        if (request.header("content-type") != "application/x-www-form-urlencoded" || grant == form.end()
            || grant->second != "urn:ietf:params:oauth:grant-type:jwt-bearer" || assertion == form.end())
            return testsupport::ProviderFixture::json(400, R"({"error":"unsupported_grant_type"})");
        const auto jwt = splitJwt(assertion->second);
        const bool verified = jwt && (opensslVerifies(testKey(0).publicPem, jwt->signingInput, jwt->signature)
                                      || opensslVerifies(testKey(1).publicPem, jwt->signingInput, jwt->signature));
        if (!verified)
            return testsupport::ProviderFixture::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
        return testsupport::ProviderFixture::json(200, R"({"access_token":")" + prefix + "-" + std::to_string(++*issued) + "\"" +
                                                           extra + R"(,"token_type":"Bearer"})");
    });
}

} // namespace ostrel::ai::testing
