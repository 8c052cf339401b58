// Sign-up, password sign-in and the account opening of the application session against the
// loopback stand-in, with real vault files in a temporary folder.

#include "SignInFixture.h"

#include "OstrelVault/VaultStore.h"

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::test;

TEST(SignIn, SignUpWithAndWithoutConfirmationSendsOnlyTheDerivedPassword)
{
    SignInFixture f;
    f.backend.setAutoConfirm(false);
    EXPECT_FALSE(f.session->signUp(" wait@example.test ", " Wendy ", Password));
    EXPECT_FALSE(f.session->holdsAccountPassword());
    EXPECT_EQ(f.session->pendingSecondStep(), data::SecondStep::None);
    EXPECT_EQ(f.db()->session(), std::nullopt);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::None);

    f.backend.setAutoConfirm(true);
    ASSERT_TRUE(f.session->signUp("Ann@Example.test", "Ann", Password));
    EXPECT_EQ(f.session->signInMethod(), "password");
    ASSERT_TRUE(f.session->profile());
    EXPECT_EQ(f.session->profile()->displayName, "Ann");
    // No vault on this computer yet: the account password is still held for the vault step.
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Missing);
    EXPECT_TRUE(f.session->holdsAccountPassword());
    EXPECT_TRUE(f.session->isAccountPassword(Password));
    EXPECT_FALSE(f.session->isAccountPassword("correct horse"));
    EXPECT_FALSE(f.session->isAccountPassword(""));
    EXPECT_FALSE(f.session->hasRememberedSession());

    const auto requests = f.backend.requests();
    ASSERT_FALSE(requests.empty());
    const auto signup = requests.front();
    EXPECT_EQ(signup.path, "/auth/v1/signup");
    // E-mail and name trimmed of blanks, the e-mail's letter case kept.
    EXPECT_NE(signup.body.find(R"("email":"wait@example.test")"), std::string::npos) << signup.body;
    EXPECT_NE(signup.body.find(R"({"display_name":"Wendy"})"), std::string::npos) << signup.body;
    EXPECT_NE(requests[1].body.find(R"("email":"Ann@Example.test")"), std::string::npos);
    for (const auto& request : requests)
        EXPECT_EQ(request.body.find("correct horse"), std::string::npos) << request.target;
}

TEST(SignIn, TheAccountOpensTheVaultOfThisComputerAndRemembersTheSignIn)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    const auto userId = f.userIdOf("ann@example.test");
    f.makeVault(userId, vaultKeyOf("ann@example.test"));

    // Typed with other letter case and blanks: the same keys.
    f.session->signIn("  ANN@example.test\t", Password);
    EXPECT_EQ(f.session->pendingSecondStep(), data::SecondStep::None);
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_EQ(f.session->userId(), userId);
    EXPECT_FALSE(f.session->holdsAccountPassword());
    EXPECT_FALSE(f.session->isAccountPassword(Password));
    const auto remembered = f.session->store().load();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->userId, userId.description());
    EXPECT_EQ(remembered->refreshToken, f.db()->session()->refreshToken);
    EXPECT_EQ(security::KeyVault::fromBase64(remembered->vaultKeyB64), vaultKeyOf("ann@example.test"));
    f.session->signOut(core::UnsavedChanges::Keep);

    // A vault file the password's key does not open is locked, not damaged.
    f.signUp("bob@example.test");
    f.makeVault(f.userIdOf("bob@example.test"), Bytes(32, 7));
    f.session->signIn("bob@example.test", Password);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
    EXPECT_TRUE(f.session->holdsAccountPassword());
    EXPECT_FALSE(f.session->hasRememberedSession());

    // A wrong password keeps nothing.
    const auto refused = failureOf([&] { f.session->signIn("bob@example.test", "wrong password"); });
    EXPECT_EQ(refused.code(), "invalid_credentials");
    EXPECT_FALSE(f.session->holdsAccountPassword());
}

TEST(SignIn, AVaultSaveThatFailsBeforeReopeningKeepsTheVaultOpen)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    f.makeVault(f.userIdOf("ann@example.test"), vaultKeyOf("ann@example.test"));
    f.session->signIn("ann@example.test", Password);
    const auto open = f.session->vault();
    ASSERT_NE(open, nullptr);
    {
        auto gate = open->lock();
        open->data()->settings["kept"] = "yes";
        open->saveSoon();
    }
    open->onSaveStep([](vault::VaultStore::SaveStep) { throw vault::VaultSaveError("The disk is full."); });
    EXPECT_THROW(f.session->openAccount(), vault::VaultSaveError);
    EXPECT_EQ(f.session->vault(), open);
    EXPECT_TRUE(open->hasPendingChanges());

    open->onSaveStep(nullptr);
    f.session->openAccount();
    const auto reopened = vault::VaultStore::open(open->path(), vaultKeyOf("ann@example.test"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->data()->settings.at("kept"), "yes");
}

TEST(SignIn, OfflineSignInNeedsAnIdentityRecordOfThisPerson)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    const auto userId = f.userIdOf("ann@example.test");
    f.makeVault(userId, vaultKeyOf("ann@example.test"));
    const std::string closed = "http://127.0.0.1:9";   // the discard port: nothing listens

    // Never seen on this computer: the network failure, and nothing kept.
    auto offline = f.sessionAt(closed);
    const auto failure = failureOf([&] { offline->signIn("ann@example.test", Password); });
    EXPECT_EQ(failure.code(), "network");
    EXPECT_FALSE(offline->offline());
    EXPECT_FALSE(offline->holdsAccountPassword());
    EXPECT_EQ(offline->profile(), std::nullopt);

    // Once seen, the identity record under the known name opens the vault without a network.
    data::Profile profile{userId, "ann@example.test", "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    f.session->signInLocally(profile, std::nullopt, "admin", vaultKeyOf("ann@example.test"));
    f.session->signOut(core::UnsavedChanges::Keep);   // keeps only the known-name record
    offline = f.sessionAt(closed);
    offline->signIn("Ann@Example.test ", Password);
    EXPECT_TRUE(offline->offline());
    EXPECT_EQ(offline->vaultStatus(), VaultStatus::Open);
    EXPECT_EQ(offline->role(), "admin");
    EXPECT_EQ(offline->userId(), userId);
    // Bob's password does not open Ann's record.
    EXPECT_EQ(failureOf([&] { f.sessionAt(closed)->signIn("bob@example.test", Password); }).code(), "network");
}
