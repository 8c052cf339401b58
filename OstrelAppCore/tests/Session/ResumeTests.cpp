// Resuming the remembered sign-in and opening offline on the identity record kept on this
// computer, against the stand-in and, for the offline cases, an address where nothing listens.

#include "SignInFixture.h"

#include "OstrelPlatform/Files.h"

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::test;

namespace {

const std::string Closed = "http://127.0.0.1:9";   // the discard port: nothing listens

// Ann, signed up, with a vault on this computer, signed in once so that the sign-in is
// remembered and her identity record is kept; then the session is left as a new start finds it.
struct Remembered : SignInFixture {
    data::Guid userId;

    explicit Remembered(bool withVault = true)
    {
        signUp("ann@example.test");
        userId = userIdOf("ann@example.test");
        if (withVault)
            makeVault(userId, vaultKeyOf("ann@example.test"));
        session->signIn("ann@example.test", Password);
        if (!withVault)   // nothing opened, so nothing remembered by itself
            session->store().save(security::RememberedSession(
                "ann@example.test", userId.description(), db()->session()->refreshToken,
                security::KeyVault::base64(vaultKeyOf("ann@example.test"))));
        data::Profile profile = *session->profile();
        session->signInLocally(profile, std::nullopt, "admin", vaultKeyOf("ann@example.test"));
        restart(backend.url());
    }
    void restart(const std::string& url) { session = sessionAt(url); }
};

} // namespace

TEST(Resume, RenewsTheRememberedSignInAndRewritesItsToken)
{
    Remembered f;
    const auto before = f.session->store().load().value();
    f.backend.forgetRequests();
    ASSERT_TRUE(f.session->resume());
    EXPECT_EQ(f.backend.count("POST", "/auth/v1/token", "grant_type=refresh_token"), 1u);
    EXPECT_EQ(f.session->signInMethod(), "password");
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_FALSE(f.session->offline());
    const auto after = f.session->store().load().value();
    EXPECT_NE(after.refreshToken, before.refreshToken);
    EXPECT_EQ(after.refreshToken, f.db()->session()->refreshToken);
    EXPECT_EQ(after.vaultKeyB64, before.vaultKeyB64);

    // A password token of a person who has since set up a factor: resumed, with the step due.
    f.backend.addFactor("ann@example.test");
    f.restart(f.backend.url());
    EXPECT_TRUE(f.session->resume());
    EXPECT_EQ(f.session->pendingSecondStep(), data::SecondStep::Challenge);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::None);
}

TEST(Resume, NothingUsableRememberedIsFalse)
{
    Remembered f;
    // A refresh token the backend refuses: the remembered sign-in is deleted.
    f.backend.revokeRefreshToken(f.session->store().load()->refreshToken);
    EXPECT_FALSE(f.session->resume());
    EXPECT_FALSE(f.session->hasRememberedSession());
    EXPECT_EQ(f.session->profile(), std::nullopt);
    EXPECT_EQ(f.session->vault(), nullptr);

    // Nothing remembered: no request at all.
    f.backend.forgetRequests();
    EXPECT_FALSE(f.session->resume());
    EXPECT_TRUE(f.backend.requests().empty());

    // A key that is not base64: false, and the record stays.
    f.session->store().save(security::RememberedSession("ann@example.test", f.userId.description(), "r", "not base64!"));
    EXPECT_FALSE(f.session->resume());
    EXPECT_TRUE(f.session->hasRememberedSession());
    EXPECT_TRUE(f.backend.requests().empty());
}

TEST(Resume, AnEmptyKeyResumesWithTheVaultLocked)
{
    Remembered f;
    auto remembered = f.session->store().load().value();
    remembered.vaultKeyB64.clear();
    f.session->store().save(remembered);
    ASSERT_TRUE(f.session->resume());
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
    ASSERT_TRUE(f.session->profile());
}

TEST(Resume, APasskeySignInResumesWithoutAStepOrAQuestionToTheServer)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    f.backend.addFactor("ann@example.test");
    testsupport::SoftPasskey key;
    f.backend.addPasskey("ann@example.test", key.credentialIdText(), key.x(), key.y());
    f.makeVault(f.userIdOf("ann@example.test"), vaultKeyOf("ann@example.test"));
    SoftAuthenticator authenticator(key);
    f.session->signInWithPasskey(authenticator);
    f.session->openAccount();
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
    // The vault step would set the key; here the remembered sign-in carries it directly.
    f.session->store().save(security::RememberedSession("ann@example.test", f.db()->session()->user.id,
                                                        f.db()->session()->refreshToken,
                                                        security::KeyVault::base64(vaultKeyOf("ann@example.test"))));

    f.session = f.sessionAt(f.backend.url());
    f.backend.forgetRequests();
    ASSERT_TRUE(f.session->resume());
    EXPECT_EQ(f.session->signInMethod(), "passkey");
    EXPECT_EQ(f.session->pendingSecondStep(), data::SecondStep::None);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_EQ(f.backend.count("POST", "/rest/v1/rpc/mfa_requirement"), 0u);
}

TEST(Resume, WithoutANetworkItOpensOnTheIdentityRecordOfThisPersonOnly)
{
    Remembered f;
    const std::string known = AppSession::knownName("ann@example.test");
    const auto record = f.session->store().loadBlob(known).value();

    f.restart(Closed);
    ASSERT_TRUE(f.session->resume());
    EXPECT_TRUE(f.session->offline());
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_EQ(f.session->role(), "admin");
    EXPECT_EQ(f.session->userId(), f.userId);

    // Only under "identity": still used when its e-mail matches.
    f.session->store().deleteBlob(known);
    f.session->store().saveBlob("identity", record);
    f.restart(Closed);
    EXPECT_TRUE(f.session->resume());
    EXPECT_TRUE(f.session->offline());

    // Someone else's record: the network failure, and nothing taken from it.
    const std::string bobs = data::JSONValue::obj({{"profile", data::Profile{data::Guid::random(), "bob@example.test",
                                                                             "Bob", {}, {}, {}, {}}.json()},
                                                   {"role", "owner"}})
                                 .text();
    f.session->store().saveBlob("identity", bobs);
    f.restart(Closed);
    EXPECT_EQ(failureOf([&] { f.session->resume(); }).code(), "network");
    EXPECT_EQ(f.session->profile(), std::nullopt);
    EXPECT_FALSE(f.session->offline());
}

TEST(Resume, WithoutANetworkAndWithoutTheVaultFileTheNetworkFailureIsThrown)
{
    Remembered f(false);
    f.restart(Closed);
    EXPECT_EQ(failureOf([&] { f.session->resume(); }).code(), "network");
    EXPECT_FALSE(f.session->offline());
    EXPECT_EQ(f.session->profile(), std::nullopt);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Missing);
}
