// The second sign-in step of the application session: the decision, the parked account
// opening and the three ways to pass it, against the stand-in (codes from oathtool, passkeys
// signed by a software key and verified by python3-fido2); and the second-factor server's own
// readings and wording.

#include "SignInFixture.h"

#include "OstrelAppCore/Session/SecondFactorServer.h"

#include "testsupport/Browser.h"
#include "testsupport/HttpServer.h"

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::test;
using data::SecondStep;
using data::SupabaseError;

TEST(SecondStep, AWrongCodeThenTheRightOneOpensTheParkedAccount)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    const auto app = f.backend.addFactor("ann@example.test");
    f.backend.forgetRequests();

    f.session->signIn("ann@example.test", Password);
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);
    EXPECT_TRUE(f.session->hasTotpFactor());
    EXPECT_FALSE(f.session->hasPasskeyFactor());
    ASSERT_TRUE(f.session->serverStep());
    EXPECT_EQ(f.session->serverStep()->methods, std::vector<std::string>{"totp"});
    // Nothing of the account is read before the step.
    EXPECT_EQ(f.session->profile(), std::nullopt);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::None);
    EXPECT_EQ(f.backend.count("GET", "/rest/v1/profiles"), 0u);
    EXPECT_EQ(f.backend.count("POST", "/rest/v1/rpc/own_profile"), 0u);
    EXPECT_EQ(failureOf([&] { f.session->openAccount(); }).code(), "no_step");

    EXPECT_EQ(failureOf([&] { f.session->passWithTotp("12345"); }).code(), "mfa_code");
    const auto wrong = failureOf([&] { f.session->passWithTotp("000000"); });
    EXPECT_EQ(wrong.code(), "mfa_verification_failed");
    EXPECT_EQ(SecondStepWords::friendly(wrong),
              "That code isn't right. Check the time on your phone and try the newest code.");
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);

    const std::string code = testsupport::totpCode(app.secret);
    f.session->passWithTotp(code.substr(0, 3) + " - " + code.substr(3) + "\n");
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::None);
    ASSERT_TRUE(f.session->profile());
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Missing);
    EXPECT_TRUE(data::TokenClaims::read(f.db()->session()->accessToken).isAal2());
    EXPECT_EQ(failureOf([&] { f.session->passWithTotp(code); }).code(), "no_step");
}

TEST(SecondStep, ARecoveryCodePassesOnceAndIsRememberedAsUsed)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    f.backend.addFactor("ann@example.test");
    f.backend.addRecoveryCodes("ann@example.test", {"Kilo-Lima-7"});

    f.session->signIn("ann@example.test", Password);
    EXPECT_EQ(failureOf([&] { f.session->passWithRecoveryCode("kilo lima"); }).code(), "mfa_code");
    EXPECT_FALSE(f.session->usedRecoveryCode());
    f.session->passWithRecoveryCode("  Kilo-Lima-7\n");
    EXPECT_TRUE(f.session->usedRecoveryCode());
    EXPECT_TRUE(f.session->profile());
    f.session->signOut(core::UnsavedChanges::Keep);

    f.session->signIn("ann@example.test", Password);
    EXPECT_FALSE(f.session->usedRecoveryCode());
    const auto again = failureOf([&] { f.session->passWithRecoveryCode("Kilo-Lima-7"); });
    EXPECT_EQ(again.code(), "recovery_code_wrong");
    EXPECT_EQ(again.status(), 400);
    EXPECT_EQ(SecondStepWords::friendly(again), again.message());
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);
}

// The backend changes the password of a person with a verified factor only in a session that
// passed it: after a recovery code, the change first takes the authenticator app's code.
TEST(SecondStep, APasswordChangesAfterARecoveryCodeOnlyOnceTheAppsCodeRaisedTheSession)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    const auto app = f.backend.addFactor("ann@example.test");
    f.backend.addRecoveryCodes("ann@example.test", {"Kilo-Lima-7", "Mike-Nov-8"});
    const std::string Fresh = "another battery horse 9";

    f.session->signIn("ann@example.test", Password);
    f.session->passWithRecoveryCode("Kilo-Lima-7");
    EXPECT_TRUE(f.session->passwordChangeNeedsCode());
    f.backend.forgetRequests();
    EXPECT_EQ(failureOf([&] { f.session->changeAccountPassword(Password, Fresh); }).code(), "needs_totp");
    EXPECT_EQ(f.backend.count("PUT", "/auth/v1/user"), 0u);
    // The backend itself refuses such a session, as the hosted service does.
    const auto direct = failureOf([&] { f.db()->updatePassword("whatever it is 1"); });
    EXPECT_EQ(direct.status(), 401);
    EXPECT_EQ(direct.code(), "insufficient_aal");

    EXPECT_EQ(failureOf([&] { f.session->confirmWithTotp("000000"); }).code(), "mfa_verification_failed");
    f.session->confirmWithTotp(testsupport::totpCode(app.secret));
    EXPECT_FALSE(f.session->passwordChangeNeedsCode());
    f.session->changeAccountPassword(Password, Fresh);
    f.session->signOut(core::UnsavedChanges::Keep);

    // A reset whose second step a recovery code passed owes the app's code before it sets the
    // new password; the recovery code is not taken for it again.
    f.session->sendResetCode("ann@example.test");
    f.session->verifyResetCode("ann@example.test", f.backend.mailbox().back().code);
    ASSERT_TRUE(f.session->requireSecondStep([&] { f.session->finishReset(Password); }));
    EXPECT_EQ(failureOf([&] { f.session->passWithRecoveryCode("Mike-Nov-8"); }).code(), "needs_totp");
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);
    EXPECT_EQ(failureOf([&] { f.session->passWithRecoveryCode("Mike-Nov-8"); }).code(), "needs_totp");
    f.session->passWithTotp(testsupport::totpCode(app.secret, 1));
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::None);
    f.session->signOut(core::UnsavedChanges::Keep);
    f.session->signIn("ann@example.test", Password);
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);
}

TEST(SecondStep, AnAccountThatMustEnrolAsksAgainAfterSettingUpAFactor)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    f.backend.setSecondStepRequired("ann@example.test", true);
    f.session->signIn("ann@example.test", Password);
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Enrol);
    EXPECT_EQ(failureOf([&] { f.session->passWithTotp("123456"); }).code(), "no_totp");
    EXPECT_EQ(f.session->checkSecondStepAgain(), SecondStep::Enrol);

    const auto app = f.backend.addFactor("ann@example.test");
    EXPECT_EQ(f.session->checkSecondStepAgain(), SecondStep::Challenge);
    EXPECT_TRUE(f.session->hasTotpFactor());
    f.session->passWithTotp(testsupport::totpCode(app.secret));
    EXPECT_TRUE(f.session->profile());

    // Cancelling drops the parked opening; with nothing pending it changes nothing.
    f.session->signOut(core::UnsavedChanges::Keep);
    f.session->signIn("ann@example.test", Password);
    f.session->cancelSecondStep();
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::None);
    EXPECT_EQ(f.session->checkSecondStepAgain(), SecondStep::None);
    f.session->cancelSecondStep();
    EXPECT_EQ(f.session->profile(), std::nullopt);
}

TEST(SecondStep, APasskeyPassesTheStepOnlyForItsOwnAccount)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    f.signUp("bob@example.test");
    f.backend.addFactor("ann@example.test");
    testsupport::SoftPasskey annsKey, bobsKey;
    f.backend.addPasskey("ann@example.test", annsKey.credentialIdText(), annsKey.x(), annsKey.y());
    f.backend.addPasskey("bob@example.test", bobsKey.credentialIdText(), bobsKey.x(), bobsKey.y());

    f.session->signIn("ann@example.test", Password);
    EXPECT_TRUE(f.session->hasPasskeyFactor());
    const auto passwordSession = *f.db()->session();

    for (bool cancelled : {true, false}) {
        RefusingAuthenticator refusing(cancelled);
        try {
            f.session->passWithPasskey(refusing);
            ADD_FAILURE() << "passed";
        } catch (const data::PasskeyError& e) {
            EXPECT_EQ(e.cancelled(), cancelled);
        }
        EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);
    }

    SoftAuthenticator bobs(bobsKey);
    const auto other = failureOf([&] { f.session->passWithPasskey(bobs); });
    EXPECT_EQ(other.code(), "passkey_other_account");
    EXPECT_EQ(SecondStepWords::friendly(other), other.message());
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::Challenge);
    EXPECT_EQ(f.db()->session(), passwordSession);

    SoftAuthenticator anns(annsKey);
    f.session->passWithPasskey(anns);
    EXPECT_EQ(f.session->signInMethod(), "passkey");
    EXPECT_TRUE(f.session->profile());
    EXPECT_TRUE(data::TokenClaims::read(f.db()->session()->accessToken).fromPasskey());
    // The password session was ended.
    EXPECT_EQ(failureOf([&] { f.db()->send("GET", "/auth/v1/user", std::nullopt, passwordSession.accessToken); })
                  .status(),
              403);
}

TEST(SecondStep, APasskeyAloneSignsInWithoutAStepAndWithoutAVaultKey)
{
    SignInFixture f;
    f.signUp("ann@example.test");
    f.backend.addFactor("ann@example.test");
    testsupport::SoftPasskey key;
    f.backend.addPasskey("ann@example.test", key.credentialIdText(), key.x(), key.y());
    f.makeVault(f.userIdOf("ann@example.test"), vaultKeyOf("ann@example.test"));

    SoftAuthenticator authenticator(key);
    f.session->signInWithPasskey(authenticator);
    EXPECT_EQ(f.session->signInMethod(), "passkey");
    EXPECT_EQ(f.session->pendingSecondStep(), SecondStep::None);
    f.session->openAccount();
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
    EXPECT_FALSE(f.session->holdsAccountPassword());

    // The backend's relying party must be this application's site.
    f.backend.setPasskeySite("evil.example", "https://evil.example");
    const auto foreign = failureOf([&] { f.session->signInWithPasskey(authenticator); });
    EXPECT_EQ(foreign.message(), "The server asked for a passkey of another site.");
    EXPECT_EQ(authenticator.asked, 1);
}

TEST(SecondFactorServer, ReadsTheAnswersOfItsProcedures)
{
    std::string recoveryAnswer, optionsAnswer;
    testsupport::HttpServer server([&](const testsupport::HttpExchange& request) {
        if (request.path == "/rest/v1/rpc/use_recovery_code")
            return testsupport::HttpReply::json(recoveryAnswer.empty() ? 204 : 200, recoveryAnswer);
        return testsupport::HttpReply::json(200, optionsAnswer);
    });
    auto db = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(server.url(), "k"));
    data::AuthSession session;
    session.accessToken = "t";
    session.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    session.user.id = "u";
    db->setSession(session);
    SupabaseSecondFactorServer secondFactors(db);

    struct Recovery { const char* answer; std::optional<int> status; const char* code; };
    const Recovery recoveries[] = {
        {R"({"ok":true})", std::nullopt, ""},
        {R"({"ok":"true"})", 400, "recovery_code_wrong"},
        {R"({"ok":false,"reason":"rate_limited"})", 429, "recovery_rate_limited"},
        {R"({"reason":"no_session"})", 401, "recovery_no_session"},
        {R"({"ok":false,"reason":"used"})", 400, "recovery_code_wrong"},
        {"", 400, "recovery_code_wrong"},
        {"[true]", 400, "recovery_code_wrong"},
    };
    for (const auto& c : recoveries) {
        SCOPED_TRACE(c.answer);
        recoveryAnswer = c.answer;
        if (!c.status) {
            EXPECT_NO_THROW(secondFactors.verifyRecoveryCode("abcdef"));
            continue;
        }
        const auto error = failureOf([&] { secondFactors.verifyRecoveryCode("abcdef"); });
        EXPECT_EQ(error.status(), *c.status);
        EXPECT_EQ(error.code(), c.code);
    }
    EXPECT_NE(server.requests().front().body.find(R"({"p_code":"abcdef"})"), std::string::npos);

    struct Options { const char* answer; const char* message; };
    const Options options[] = {
        {R"({"challenge_id":"","options":{"challenge":"a"}})", "The server didn't start the passkey check."},
        {R"({"challenge_id":7,"options":{"challenge":"a"}})", "The server didn't start the passkey check."},
        {R"({"challenge_id":"c"})", "The server didn't send passkey options."},
        {R"({"challenge_id":"c","options":"x"})", "The server didn't send passkey options."},
        {R"({"challenge_id":"c","options":{"rpId":"ostrel.invalid"}})", "The server didn't send a passkey challenge."},
    };
    for (const auto& c : options) {
        SCOPED_TRACE(c.answer);
        optionsAnswer = c.answer;
        const auto error = failureOf([&] { secondFactors.beginPasskeySignIn(); });
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.status(), 502);
        EXPECT_EQ(error.code(), "passkey");
    }
    optionsAnswer = R"({"challenge_id":"c","options":{"challenge":"q83v","rpId":"ostrel.invalid"}})";
    const auto request = secondFactors.beginPasskeySignIn();
    EXPECT_EQ(request.challengeId, "c");
    EXPECT_EQ(request.rpId, "ostrel.invalid");
    EXPECT_EQ(request.origin, "https://ostrel.invalid");
}

TEST(SecondStepWords, WordsEachKnownFailure)
{
    struct Case { std::optional<std::string> code; int status; const char* message; const char* text; };
    const Case cases[] = {
        {"invalid_credentials", 422, "x", "That code isn't right. Check the time on your phone and try the newest code."},
        {"mfa_challenge_expired", 422, "x", "That took too long. Enter the newest code."},
        {"webauthn_credential_not_found", 404, "x",
         "That passkey wasn't accepted. Try again, or use your authenticator app or a recovery code."},
        {"webauthn_challenge_not_found", 400, "x", "That took too long. Try the passkey again."},
        {"passkey_disabled", 400, "x",
         "Passkey sign-in isn't switched on for Ostrel right now. Use your email and account password."},
        {"no_totp", 404, "Own words.", "Own words."},
        {"too_many_enrolled_mfa_factors", 422, "x", "Too many tries. Wait a few minutes and try again."},
        {std::nullopt, 404, "Recovery code not found", "That recovery code isn't right, or it was already used."},
        {"other", 404, "no RECOVERY here", "That recovery code isn't right, or it was already used."},
        {std::nullopt, 400, "Recovery code not found", ""},
        {"MFA_CODE", 400, "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or("(none)"));
        EXPECT_EQ(SecondStepWords::friendly(SupabaseError(c.message, c.status, c.code)), c.text);
    }
}

TEST(SecondStep, CodesAreNormalisedBeforeAnythingIsSent)
{
    struct Case { std::optional<std::string> typed; std::optional<std::string> totp; std::optional<std::string> recovery; };
    const Case cases[] = {
        {" 123456 ", "123456", "123456"},
        {"123 456", "123456", std::nullopt},
        {"123-456", "123456", "123-456"},
        {"12345", std::nullopt, std::nullopt},
        {"1234567", std::nullopt, "1234567"},
        {"12a456", std::nullopt, "12a456"},
        {"\u0661\u0662\u0663\u0664\u0665\u0666", std::nullopt, std::nullopt},   // Arabic-Indic digits
        {"\tAbc-Def\n", std::nullopt, "Abc-Def"},
        {"abc def", std::nullopt, std::nullopt},
        {"abcde", std::nullopt, std::nullopt},
        {std::string(64, 'a'), std::nullopt, std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.value_or("(none)"));
        EXPECT_EQ(AppSession::normalizeTotp(c.typed), c.totp);
        EXPECT_EQ(AppSession::normalizeRecoveryCode(c.typed), c.recovery);
    }
}
