// The security-key layer through the real libfido2, over a scripted key that speaks CTAPHID
// and CTAP2 on the layer's link seam and signs with a software P-256 key.

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/SecurityKeys.h"

#include "testsupport/ScriptedSecurityKey.h"

#include <gtest/gtest.h>

#include <future>

using namespace ostrel;
using namespace ostrel::platform;
using ostrel::testsupport::ScriptedSecurityKey;
using Kind = SecurityKeyError::Kind;

namespace {

struct Keys {
    testsupport::SoftPasskey passkey;
    std::shared_ptr<ScriptedSecurityKey> key = std::make_shared<ScriptedSecurityKey>(passkey);
    bool plugged = true;
    Keys()
    {
        SecurityKeys::setLinkSource([this] {
            return plugged ? std::vector<std::shared_ptr<SecurityKeyLink>>{key} : std::vector<std::shared_ptr<SecurityKeyLink>>{};
        });
    }
    ~Keys() { SecurityKeys::setLinkSource(nullptr); }
};

SecurityKeyRequest requestFor(const std::string& rpId)
{
    SecurityKeyRequest request;
    request.rpId = rpId;
    request.clientDataHash = Crypto::sha256(asBytes(std::string_view("client data")));
    request.timeout = std::chrono::milliseconds(10000);
    return request;
}

Kind kindOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SecurityKeyError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no SecurityKeyError";
    return Kind::Failed;
}

} // namespace

TEST(SecurityKeys, AKeySignsTheRequestOfItsSite)
{
    Keys keys;
    auto request = requestFor("team.example.co");
    request.allowCredentials = {keys.passkey.credentialId(), Bytes{1, 2, 3}};
    const auto answer = SecurityKeys::assertion(request, {});
    EXPECT_EQ(answer.credentialId, keys.passkey.credentialId());
    ASSERT_EQ(answer.authenticatorData.size(), 37u);
    EXPECT_EQ(Bytes(answer.authenticatorData.begin(), answer.authenticatorData.begin() + 32),
              Crypto::sha256(asBytes(std::string_view("team.example.co"))));
    EXPECT_FALSE(answer.signature.empty());
    EXPECT_EQ(answer.userHandle, std::nullopt);
    const auto asked = keys.key->lastAsked();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->rpId, "team.example.co");
    EXPECT_EQ(asked->clientDataHash, request.clientDataHash);
    EXPECT_EQ(asked->allowList, request.allowCredentials);

    // A key may leave the id out when only one credential was allowed.
    keys.key->omitCredentialId(true);
    request.allowCredentials = {keys.passkey.credentialId()};
    EXPECT_EQ(SecurityKeys::assertion(request, {}).credentialId, keys.passkey.credentialId());
}

TEST(SecurityKeys, NoKeyARefusalAndACancelledTouch)
{
    Keys keys;
    keys.plugged = false;
    EXPECT_EQ(kindOf([&] { SecurityKeys::assertion(requestFor("x.example"), {}); }), Kind::NoKey);
    keys.plugged = true;

    keys.key->behave(ScriptedSecurityKey::Behaviour::Refuse, 0x2e);   // no credentials
    EXPECT_EQ(kindOf([&] { SecurityKeys::assertion(requestFor("x.example"), {}); }), Kind::NoCredential);
    keys.key->behave(ScriptedSecurityKey::Behaviour::Refuse, 0x27);   // operation denied
    EXPECT_EQ(kindOf([&] { SecurityKeys::assertion(requestFor("x.example"), {}); }), Kind::Cancelled);

    // Verification required of a key with neither PIN nor fingerprint: refused before asking.
    keys.key->behave(ScriptedSecurityKey::Behaviour::Sign);
    auto verified = requestFor("x.example");
    verified.userVerification = true;
    EXPECT_EQ(kindOf([&] { SecurityKeys::assertion(verified, {}); }), Kind::Failed);

    // The person never touches the key; the window cancels.
    keys.key->behave(ScriptedSecurityKey::Behaviour::WaitForTouch);
    CancelSource cancel;
    auto waiting = std::async(std::launch::async, [&] {
        return kindOf([&] { SecurityKeys::assertion(requestFor("x.example"), {}, cancel.token()); });
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    cancel.cancel();
    EXPECT_EQ(waiting.get(), Kind::Cancelled);
}
