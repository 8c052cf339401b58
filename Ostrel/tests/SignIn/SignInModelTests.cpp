// The sign-in window model's own rules: where it starts, the texts of every mode, the input
// checks of every flow before anything is sent, the switch link, and the wording of failures.

#include "SignInModelFixture.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using Mode = SignInMode;

namespace {

const std::string Ann = "ann@example.test";

data::Profile profileOf(const std::string& email)
{
    return data::Profile{data::Guid::random(), email, "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

} // namespace

TEST(SignInModel, StartsInUnlockOnlyWhenASignInIsRemembered)
{
    ModelFixture f;
    EXPECT_EQ(f.model->mode.get(), Mode::SignIn);
    EXPECT_EQ(f.model->email.get(), "");
    f.session->store().save(security::RememberedSession(Ann, "u", "r", ""));
    f.remake();
    EXPECT_EQ(f.model->mode.get(), Mode::Unlock);
    EXPECT_EQ(f.model->email.get(), Ann);
    EXPECT_EQ(f.model->sub(), Ann);

    // "Not you?" forgets the remembered sign-in without signing anyone out.
    f.model->switchTapped();
    EXPECT_EQ(f.model->mode.get(), Mode::SignIn);
    EXPECT_EQ(f.model->email.get(), "");
    EXPECT_FALSE(f.session->hasRememberedSession());
    EXPECT_TRUE(f.backend.requests().empty());
}

TEST(SignInModel, TheTextsOfEveryMode)
{
    ModelFixture f;
    f.session->signInLocally(profileOf(Ann), std::nullopt, "owner", Bytes(32, 1));
    f.model->resetEmail.set("  reset@example.test\t");
    struct Case { Mode mode; const char* heading; std::string sub; const char* submit; std::optional<SwitchLink> link; };
    const SwitchLink another{"", "Use another account"};
    const Case cases[] = {
        {Mode::SignIn, "Sign in", "Use your Ostrel email and account password.", "Sign in",
         SwitchLink{"New to Ostrel?", "Create an account"}},
        {Mode::Create, "Create your account", "Your account password signs you in to Ostrel. Your vault password, which locks "
         "your saved hosts and logins on this computer, is separate and comes next.", "Create account",
         SwitchLink{"Already have an account?", "Sign in"}},
        {Mode::Unlock, "Welcome back", "", "Unlock with your computer password", SwitchLink{"Not you?", "Use another account"}},
        {Mode::ResetEmail, "Reset your account password", "Enter your email and Ostrel sends a message to prove it's you.",
         "Send email", SwitchLink{"", "Back to sign in"}},
        {Mode::ResetCode, "Choose a new account password", "Click the link in the email sent to reset@example.test. Then "
         "choose a new account password.", "Reset password", SwitchLink{"", "Back to sign in"}},
        {Mode::VaultSetup, "Set a vault password", "You're signed in as " + Ann + ". This locks your saved hosts and logins "
         "on this computer. It stays on this computer and is never sent anywhere.", "Continue", another},
        {Mode::VaultUnlock, "Unlock your vault", "Signed in as " + Ann + ". Enter this vault's password to open your saved "
         "hosts and logins.", "Unlock", another},
        {Mode::Recovery, "Save your recovery key", "This computer's vault is encrypted. If you forget its password, this key "
         "is the only way back in. Ostrel shows it once and never stores or sends it.", "Continue", std::nullopt},
        {Mode::Org, "Name your organisation", "Saved clients, groups and permissions live in an organisation. You can "
         "invite people later.", "Create organisation", std::nullopt},
        {Mode::VaultNew, "Set up this computer", "You're signed in as " + Ann + ".", "Start with an empty vault", another},
        {Mode::VaultRecover, "Open this computer's vault", "You're signed in as " + Ann + ".", "Unlock vault", another},
        {Mode::ChangePassword, "Choose your own account password", "An administrator created your account with a temporary "
         "password. Choose your own now: only you will know it. Your vault password, which locks your saved hosts and "
         "logins on each computer, is separate and is set when you set up this computer.", "Change password", another},
        {Mode::SecondFactor, "Confirm it's you", "Signed in as " + Ann + ". One more step before your vault opens.",
         "Verify code", another},
        {Mode::SecondSetup, "Add a second step", "Signed in as " + Ann + ". Set up a passkey or an authenticator app first.",
         "I've done it, check again", another},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heading);
        f.model->mode.set(c.mode);
        EXPECT_EQ(f.model->heading(), c.heading);
        EXPECT_EQ(f.model->sub(), c.sub);
        EXPECT_EQ(f.model->submitTitle(), c.submit);
        EXPECT_EQ(f.model->switchLink(), c.link);
    }
    f.model->mode.set(Mode::SecondFactor);
    f.model->useRecoveryCode.set(true);
    EXPECT_EQ(f.model->submitTitle(), "Use recovery code");
    f.model->googleWaiting.set(true);
    EXPECT_EQ(f.model->switchLink(), (SwitchLink{"", "Cancel"}));
}

TEST(SignInModel, WhenTheMainButtonCanBePressed)
{
    ModelFixture f;
    f.model->mode.set(Mode::Recovery);
    f.model->keySaved.set(true);
    EXPECT_FALSE(f.model->canSubmit());
    f.model->savedTicked.set(true);
    EXPECT_TRUE(f.model->canSubmit());
    f.model->mode.set(Mode::SecondFactor);
    EXPECT_FALSE(f.model->canSubmit());   // no authenticator app, no recovery code chosen
    f.model->hasTotp.set(true);
    EXPECT_TRUE(f.model->canSubmit());
    f.model->busy.set(true);
    EXPECT_FALSE(f.model->canSubmit());
    // Busy: the button starts nothing, not even a note.
    f.model->mode.set(Mode::SignIn);
    f.model->submit();
    EXPECT_FALSE(f.model->flowsRunning());
    EXPECT_EQ(f.model->note.get(), "");
    // Without the tick the recovery step says why, whatever the view shows.
    f.model->busy.set(false);
    f.model->mode.set(Mode::Recovery);
    f.model->savedTicked.set(false);
    f.submit();
    EXPECT_EQ(f.model->note.get(), "Download the key and tick the box first.");
}

TEST(SignInModel, EveryFlowChecksItsInputsInOrderBeforeSendingAnything)
{
    ModelFixture f;
    f.session->signInLocally(profileOf(Ann), std::nullopt, "owner", Bytes(32, 1));
    struct Case {
        const char* name;
        Mode mode;
        std::function<void(SignInModel&)> fill;
        const char* note;
    };
    const std::string strong = "Plenty-long pass 42";
    const Case cases[] = {
        {"sign-in address", Mode::SignIn, [](SignInModel& m) { m.email.set("ann.example.test"); }, "Enter your email address."},
        {"sign-in password", Mode::SignIn, [](SignInModel& m) { m.email.set(" " + Ann + " "); }, "Enter your account password."},
        {"sign-up address before the rest", Mode::Create, [](SignInModel& m) { m.email.set("a@b"); }, "Enter your email address."},
        {"sign-up name", Mode::Create, [](SignInModel& m) { m.email.set(Ann); m.name.set("  "); }, "Enter your name."},
        {"sign-up password rule", Mode::Create, [](SignInModel& m) { m.email.set(Ann); m.name.set("Ann"); m.password.set("short"); },
         "Use at least 12 characters."},
        {"sign-up match", Mode::Create,
         [&](SignInModel& m) { m.email.set(Ann); m.name.set("Ann"); m.password.set(strong); m.confirm.set("x"); },
         "The two account passwords don't match."},
        {"reset address", Mode::ResetEmail, [](SignInModel& m) { m.resetEmail.set("@x.yz"); }, "Enter your email address."},
        {"reset code too short", Mode::ResetCode, [](SignInModel& m) { m.resetEmail.set(Ann); m.code.set("12 34 5"); },
         "Click the link in the email first, or type its 6-digit code."},
        {"reset code too long", Mode::ResetCode, [](SignInModel& m) { m.code.set("12345678901"); },
         "Click the link in the email first, or type its 6-digit code."},
        {"reset code with a letter", Mode::ResetCode, [](SignInModel& m) { m.code.set("12345a"); },
         "Click the link in the email first, or type its 6-digit code."},
        {"reset password rule", Mode::ResetCode, [](SignInModel& m) { m.code.set("123 456"); m.password.set("short"); },
         "Use at least 12 characters."},
        {"reset match", Mode::ResetCode,
         [&](SignInModel& m) { m.code.set("123456"); m.password.set(strong); m.confirm.set("other"); },
         "The two new passwords don't match."},
        {"vault password rule", Mode::VaultSetup, [](SignInModel& m) { m.password.set("short"); }, "Use at least 12 characters."},
        {"vault match", Mode::VaultSetup, [&](SignInModel& m) { m.password.set(strong); m.confirm.set(""); },
         "The two vault passwords don't match."},
        {"vault unlock", Mode::VaultUnlock, [](SignInModel& m) { m.password.set(""); }, "Enter your vault password."},
        {"recovery text before the new password", Mode::VaultRecover,
         [](SignInModel& m) { m.recoverText.set(""); m.password.set("short"); },
         "Enter this computer's recovery key, or a vault password you had before."},
        {"temporary password", Mode::ChangePassword, [](SignInModel& m) { m.recoverText.set(""); },
         "Enter the temporary password you signed in with."},
        {"new password rule", Mode::ChangePassword, [](SignInModel& m) { m.recoverText.set("temp"); m.password.set("short"); },
         "Use at least 12 characters."},
        {"new password match", Mode::ChangePassword,
         [&](SignInModel& m) { m.recoverText.set("temp"); m.password.set(strong); m.confirm.set("x"); },
         "The two account passwords don't match."},
        {"new equal to temporary", Mode::ChangePassword,
         [&](SignInModel& m) { m.recoverText.set(strong); m.password.set(strong); m.confirm.set(strong); },
         "The new password is the same as the temporary one."},
        {"organisation name", Mode::Org, [](SignInModel& m) { m.orgName.set(" \t "); }, "Give the organisation a name."},
        {"app code", Mode::SecondFactor, [](SignInModel& m) { m.totpCode.set("12345"); },
         "Enter the 6-digit code from your authenticator app."},
        {"recovery code", Mode::SecondFactor, [](SignInModel& m) { m.useRecoveryCode.set(true); m.recoveryCode.set("ab"); },
         "Enter one of your recovery codes."},
    };
    f.backend.forgetRequests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.model->mode.set(c.mode);
        c.fill(*f.model);
        f.submit();
        EXPECT_EQ(f.model->note.get(), c.note);
        EXPECT_TRUE(f.model->noteIsError.get());
        EXPECT_FALSE(f.model->busy.get());
        EXPECT_EQ(f.model->mode.get(), c.mode);
    }
    EXPECT_TRUE(f.backend.requests().empty());
}

TEST(SignInModel, AVaultPasswordThatIsTheAccountPasswordNeedsTheTick)
{
    ModelFixture f;
    f.signUp(Ann);
    f.signInAs(Ann);
    ASSERT_EQ(f.model->mode.get(), Mode::VaultNew);
    f.model->submit();   // the empty vault: no flow, straight to the password
    EXPECT_EQ(f.model->mode.get(), Mode::VaultSetup);
    f.model->password.set(Password + " X1");   // not the account password
    f.model->password.set(Password);
    f.model->confirm.set(Password);
    f.submit();
    EXPECT_EQ(f.model->acknowledgement.get(), security::PasswordReuse::sameAsOther);
    EXPECT_EQ(f.model->note.get(), "That is the same as your account password. Tick the box to use it for the vault too, "
                                   "or choose a different one.");
    f.model->acknowledged.set(true);
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::Recovery);
    EXPECT_EQ(f.model->password.get(), "");
    EXPECT_EQ(f.model->acknowledgement.get(), std::nullopt);
    EXPECT_EQ(f.model->recoveryKey.get(), f.session->pendingRecoveryKey());
    EXPECT_FALSE(std::filesystem::exists(f.session->vaultPath()));   // nothing written yet
}

TEST(SignInModel, WordsEveryFailure)
{
    const auto error = [](std::optional<std::string> code, std::string message = "Own words.") {
        return std::make_exception_ptr(data::SupabaseError(message, 400, std::move(code)));
    };
    struct Case { std::exception_ptr error; std::string text; };
    const Case cases[] = {
        {error("invalid_credentials"), "That email and account password don't match."},
        {error("email_not_confirmed"), "Confirm your email first: open the link that was sent to you, then sign in."},
        {error("email_exists"), "That email already has a Ostrel account. Sign in instead."},
        {error("over_request_rate_limit"), "Too many emails were requested. Wait a few minutes and try again."},
        {error("weak_password"), "That password was refused as too weak. Choose a longer one."},
        {error("signup_disabled"), "New accounts are turned off for this Ostrel database. Ask an admin for an invite."},
        {error("otp_expired"), "That code is wrong or has expired. Go back and ask for a new one."},
        {error("vault", ""), "Signed in, but your keys couldn't be unlocked with this password."},
        {error("vault"), "Own words."},
        {error("timeout"), "Ostrel couldn't reach its account server. Check your connection and try again."},
        {error("Network"), "Own words."},
        {error("sso"), "Your organisation's single sign-on didn't answer properly. Try again, or ask your administrator."},
        {error("no_email", "Enter your work email address first."), "Enter your work email address first."},
        {error("provider_disabled", "Sign in with GitHub isn't available yet."), "Sign in with GitHub isn't available yet."},
        {error("provider_disabled", "sign in with GitHub"),
         "That way of signing in isn't available yet. Use your email and account password."},
        {error("validation_failed", "Unsupported PROVIDER"),
         "That way of signing in isn't available yet. Use your email and account password."},
        {error("validation_failed", "Bad address"), "Bad address"},
        {error("passkey_disabled"),
         "Passkey sign-in isn't switched on for Ostrel right now. Use your email and account password."},
        {error(std::nullopt), "Own words."},
        {error("anything"), "Own words."},
        {std::make_exception_ptr(data::PasskeyError("Passkey cancelled.", true)), "Passkey cancelled."},
        {std::make_exception_ptr(std::runtime_error("A local failure.")), "A local failure."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignInModel::friendly(c.error), c.text) << c.text;
    EXPECT_EQ(SignInModel::secondStepFriendly(error("mfa_code")),
              "That code isn't right. Check the time on your phone and try the newest code.");
    EXPECT_EQ(SignInModel::secondStepFriendly(error("network")),
              "Ostrel couldn't reach its account server. Check your connection and try again.");
    EXPECT_EQ(SignInModel::secondStepFriendly(std::make_exception_ptr(data::PasskeyError("No key.", false))), "No key.");

    struct Address { const char* text; bool plausible; };
    for (const auto& c : {Address{"a@b.c", true}, Address{"a@bc", false}, Address{"@abc.d", false},
                          Address{"ab@cd", false}, Address{"a b@cd.e", false}, Address{"ab@c@d", true},
                          Address{"ab@cde", true}, Address{"\u00e9@b.c", true}}) {
        EXPECT_EQ(SignInModel::looksLikeEmail(c.text), c.plausible) << c.text;
    }
}
