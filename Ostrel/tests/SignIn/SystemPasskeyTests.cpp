// This computer's passkey authenticator end to end: the backend's request, libfido2 talking
// to a scripted security key, and the assertion verified by the stand-in with python3-fido2.

#include "SignInModelFixture.h"

#include "Ostrel/SignIn/SystemPasskey.h"

#include "testsupport/ScriptedSecurityKey.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using testsupport::ScriptedSecurityKey;

namespace {

struct PluggedKey {
    testsupport::SoftPasskey passkey;
    std::shared_ptr<ScriptedSecurityKey> key = std::make_shared<ScriptedSecurityKey>(passkey);
    bool plugged = true;
    PluggedKey()
    {
        platform::SecurityKeys::setLinkSource([this] {
            return plugged ? std::vector<std::shared_ptr<platform::SecurityKeyLink>>{key}
                           : std::vector<std::shared_ptr<platform::SecurityKeyLink>>{};
        });
    }
    ~PluggedKey() { platform::SecurityKeys::setLinkSource(nullptr); }
};

data::PasskeyError passkeyFailureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const data::PasskeyError& e) {
        return e;
    }
    ADD_FAILURE() << "no PasskeyError";
    return data::PasskeyError("none", false);
}

} // namespace

TEST(SystemPasskey, ASecurityKeySignsAPasskeySignInTheBackendAccepts)
{
    ModelFixture f;
    f.signUp("ann@example.test");
    PluggedKey key;
    f.backend.addPasskey("ann@example.test", key.passkey.credentialIdText(), key.passkey.x(), key.passkey.y());
    f.backend.setPasskeySite("ostrel.invalid", "https://ostrel.invalid", true);   // with an allow list

    SystemPasskey authenticator;
    EXPECT_TRUE(authenticator.isAvailable());
    f.session->signInWithPasskey(authenticator);
    EXPECT_EQ(f.session->db()->session()->user.email, "ann@example.test");
    const auto asked = key.key->lastAsked();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->rpId, "ostrel.invalid");
    EXPECT_EQ(asked->allowList, std::vector<Bytes>{key.passkey.credentialId()});

    data::PasskeyRequest request{"c", "q83v", "ostrel.invalid", {}, 60000, "preferred", "https://ostrel.invalid"};
    EXPECT_EQ(SystemPasskey::clientData(request),
              R"({"type":"webauthn.get","challenge":"q83v","origin":"https://ostrel.invalid","crossOrigin":false})");
}

TEST(SystemPasskey, EachFailureIsAPasskeyErrorThatSaysWhetherThePersonCancelled)
{
    PluggedKey key;
    SystemPasskey authenticator;
    data::PasskeyRequest request{"c", "q83v", "ostrel.invalid", {}, 60000, "preferred", "https://ostrel.invalid"};

    request.challenge = "not base64url!";
    auto error = passkeyFailureOf([&] { authenticator.assertion(request); });
    EXPECT_EQ(error.message(), "The server sent a passkey challenge Ostrel can't read. Try again.");
    EXPECT_FALSE(error.cancelled());
    request.challenge = "q83v";

    key.plugged = false;
    error = passkeyFailureOf([&] { authenticator.assertion(request); });
    EXPECT_EQ(error.message(), "No security key was found. Plug one in and try again, or use another way to sign in.");
    EXPECT_FALSE(error.cancelled());
    key.plugged = true;

    key.key->behave(ScriptedSecurityKey::Behaviour::Refuse, 0x27);   // the person declined on the key
    error = passkeyFailureOf([&] { authenticator.assertion(request); });
    EXPECT_EQ(error.message(), "Passkey cancelled.");
    EXPECT_TRUE(error.cancelled());

    key.key->behave(ScriptedSecurityKey::Behaviour::Refuse, 0x2e);
    error = passkeyFailureOf([&] { authenticator.assertion(request); });
    EXPECT_EQ(error.message(), "Couldn't use a passkey: This security key has no passkey for this site. Try again, or "
                               "use another way to sign in.");
    EXPECT_FALSE(error.cancelled());
}
