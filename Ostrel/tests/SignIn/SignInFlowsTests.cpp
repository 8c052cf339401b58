// The window's flows over a real session on the stand-in, each one scripted path: routing
// after sign-in, the owner check before resuming, the second step, the reset by its link,
// the browser sign-in cancelled, a backup restored and the recovery key saved.

#include "SignInModelFixture.h"

#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Desktop.h"
#include "OstrelAppCore/Team/GoverningOrg.h"
#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelPlatform/Paths.h"
#include "RealDialog.h"
#include "OstrelPlatform/Files.h"
#include "OstrelVault/VaultBackup.h"

#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using Mode = SignInMode;

namespace {

const std::string Ann = "ann@example.test";

std::string derivedAuth(const std::string& email, const std::string& password = Password)
{
    return security::KeyVault::derive(email, password, security::KdfParams::current).authPassword;
}

} // namespace

TEST(SignInFlows, RoutingSendsEachSessionToTheScreenItStillNeeds)
{
    ModelFixture f;
    f.signUp(Ann);
    f.signInAs(" " + Ann + " ");
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);
    EXPECT_EQ(f.model->note.get(), "");
    EXPECT_EQ(f.model->password.get(), "");

    // An older account with a key pair on the server: the same screen, with the legacy note.
    f.session->db()->update("profiles", "select=user_id&user_id=eq." + f.session->userId().description(),
                            data::JSONValue::obj({{"public_key", "cHVi"}, {"enc_private_key", "c2VhbGVk"}}));
    f.signInAs(Ann);
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);
    EXPECT_TRUE(f.model->noteIsError.get());
    EXPECT_NE(f.model->note.get().find("saved data on the server from an older Ostrel"), std::string::npos);

    // A vault the password's key does not open, then a damaged one.
    f.makeVault(Ann, Bytes(32, 7));
    f.signInAs(Ann);
    EXPECT_EQ(f.model->mode.get(), Mode::VaultUnlock);
    platform::Files::writeAtomic(f.session->vaultPath(), std::string_view("not a vault"));
    f.signInAs(Ann);
    EXPECT_EQ(f.model->mode.get(), Mode::VaultRecover);
    EXPECT_EQ(f.model->note.get(), f.session->vaultError() + " Restore from a backup, or start a new vault.");

    // With the vault open and no organisation: name one, and the sign-in is complete.
    std::filesystem::remove(f.session->vaultPath());
    f.makeVault(Ann, ModelFixture::keyOf(Ann));
    f.signInAs(Ann);
    EXPECT_EQ(f.model->mode.get(), Mode::Org);
    EXPECT_EQ(f.finishedCount, 0);
    f.model->orgName.set("  Acme  ");
    f.submit();
    EXPECT_EQ(f.finishedCount, 1);
    EXPECT_FALSE(f.model->busy.get());
    EXPECT_EQ(f.session->org()->name, "Acme");

    // With an organisation the sign-in finishes at once.
    f.remake();
    f.signInAs(Ann);
    EXPECT_EQ(f.finishedCount, 2);
    EXPECT_EQ(f.model->note.get(), "Loading your organisation…");
    EXPECT_FALSE(f.model->busy.get());
}

// An invitation is asked about after the vault opens and before any organisation loads: who
// invited, to which organisation, as what, the newest first. Declined, it is gone and the next
// one is asked; joined, its organisation opens and the sign-in completes.
TEST(SignInFlows, EachInvitationIsAskedAboutBeforeItsOrganisationApplies)
{
    ModelFixture f;
    const std::string Bob = "bob@example.test";
    f.signUp(Ann);
    f.signUp(Bob);
    f.makeVault(Bob, ModelFixture::keyOf(Bob));
    data::SupabaseClient ann(data::SupabaseConfig(f.backend.url(), f.backend.publishableKey()));
    const std::string annId = ann.signIn(Ann, derivedAuth(Ann)).user.id;
    std::vector<std::string> orgs;
    for (const char* name : {"Beta", "Acme"}) {
        orgs.push_back(ann.rpc("create_org", data::JSONValue::obj({{"p_name", name}}))->find("id")->stringValue().value());
        ann.insertOnly("org_invites", data::JSONValue::obj({{"org_id", orgs.back()}, {"email", Bob},
                                                            {"role", std::string(name) == "Acme" ? "operator" : "admin"},
                                                            {"invited_by", annId}}));
    }
    const auto bobsRows = [&] {
        return data::JSONValue::parse(f.backend.sql(
                   "select (select count(*) from public.org_members m join auth.users u on u.id = m.user_id "
                   "where u.email = 'bob@example.test') as members, (select count(*) from public.org_invites) as invites"))
            .arrayValue()
            ->front()
            .text();
    };

    f.signInAs(Bob);
    ASSERT_EQ(f.model->mode.get(), Mode::Invitation);
    EXPECT_EQ(f.model->heading(), "Join Acme?");
    EXPECT_EQ(f.model->sub(), "Someone (ann@example.test) invited you today to join Acme as an operator. Nothing of Acme "
                              "applies to you until you join. One more invitation is waiting.");
    EXPECT_EQ(f.model->submitTitle(), "Join");
    EXPECT_EQ(f.model->switchLink(), (SwitchLink{"Not for you?", "Decline"}));
    EXPECT_EQ(bobsRows(), R"({"members":0,"invites":2})");
    EXPECT_EQ(f.finishedCount, 0);

    f.model->switchTapped();
    f.settle();
    ASSERT_EQ(f.model->mode.get(), Mode::Invitation);
    EXPECT_EQ(f.model->heading(), "Join Beta?");
    EXPECT_EQ(bobsRows(), R"({"members":0,"invites":1})");

    f.submit();
    EXPECT_EQ(f.finishedCount, 1);
    ASSERT_TRUE(f.session->org());
    EXPECT_EQ(f.session->org()->name, "Beta");
    EXPECT_EQ(f.session->role(), "admin");
    EXPECT_EQ(bobsRows(), R"({"members":1,"invites":0})");
}

// Invitations that cannot be read (refused, or an answer past its bound) hold nothing up: a
// person in no organisation goes on to name one, and is asked again at the next sign-in.
TEST(SignInFlows, InvitationsThatCannotBeReadLeaveTheWayOnToAnOrganisation)
{
    ModelFixture f;
    const std::string Bob = "bob@example.test";
    f.signUp(Bob);
    f.makeVault(Bob, ModelFixture::keyOf(Bob));
    f.backend.sql("revoke execute on function public.waiting_invites() from authenticated");
    f.signInAs(Bob);
    EXPECT_EQ(f.model->mode.get(), Mode::Org) << f.model->note.get();
    f.model->orgName.set("Bob's");
    f.submit();
    EXPECT_EQ(f.finishedCount, 1);
    ASSERT_TRUE(f.session->org());
    EXPECT_EQ(f.session->org()->name, "Bob's");
}

// Invitations never stand between a person and their own organisation: with one of their own
// it opens at once, however many wait; without one, Later leaves them all waiting and goes on
// to naming an organisation.
TEST(SignInFlows, InvitationsNeverHoldUpTheSignIn)
{
    ModelFixture f;
    const std::string Bob = "bob@example.test";
    f.signUp(Ann);
    f.signUp(Bob);
    f.makeVault(Bob, ModelFixture::keyOf(Bob));
    data::SupabaseClient ann(data::SupabaseConfig(f.backend.url(), f.backend.publishableKey()));
    const std::string annId = ann.signIn(Ann, derivedAuth(Ann)).user.id;
    // 200 organisations of a stranger's, each inviting Bob (past the hourly bound, which the
    // stranger could reach with enough accounts).
    f.backend.sql("update public.backend_settings set invites_per_hour = 1000, invites_per_address = 1000");
    for (int i = 0; i < 200; ++i) {
        const std::string org =
            ann.rpc("create_org", data::JSONValue::obj({{"p_name", "Org " + std::to_string(i)}}))->find("id")->stringValue().value();
        ann.insertOnly("org_invites", data::JSONValue::obj({{"org_id", org}, {"email", Bob}, {"role", "admin"},
                                                            {"invited_by", annId}}));
    }
    const auto invitesLeft = [&] {
        return data::JSONValue::parse(f.backend.sql("select count(*) as n from public.org_invites")).arrayValue()->front().text();
    };

    f.signInAs(Bob);
    ASSERT_EQ(f.model->mode.get(), Mode::Invitation);
    EXPECT_NE(f.model->sub().find(" 199 more invitations are waiting."), std::string::npos) << f.model->sub();
    f.model->putOffTapped();
    f.settle();
    EXPECT_EQ(f.model->mode.get(), Mode::Org);
    EXPECT_EQ(invitesLeft(), R"({"n":200})");
    f.model->orgName.set("Bob's");
    f.submit();
    EXPECT_EQ(f.finishedCount, 1);
    ASSERT_TRUE(f.session->org());
    EXPECT_EQ(f.session->org()->name, "Bob's");

    // Signed in again with an organisation of their own: it opens, and every invitation waits.
    f.remake();
    f.signInAs(Bob);
    EXPECT_EQ(f.finishedCount, 2);
    ASSERT_TRUE(f.session->org());
    EXPECT_EQ(f.session->org()->name, "Bob's");
    EXPECT_EQ(invitesLeft(), R"({"n":200})");
}

// A member whose organisation's policy this computer holds is signed in under it when the
// server names no membership of it, as the policy keeps governing: the sign-in does not send
// them on to an invitation or to naming an organisation of their own, either of which would
// end the policy's hold here. Once the person leaves it themselves, the way on is open again.
TEST(SignInFlows, AMemberWhoseHeldOrganisationTheServerDropsIsSignedInUnderItsPolicy)
{
    ModelFixture f;
    const std::string Bob = "bob@example.test";
    f.signUp(Ann);
    f.signUp(Bob);
    f.makeVault(Bob, ModelFixture::keyOf(Bob));
    data::SupabaseClient ann(data::SupabaseConfig(f.backend.url(), f.backend.publishableKey()));
    const std::string annId = ann.signIn(Ann, derivedAuth(Ann)).user.id;
    const std::string acme = ann.rpc("create_org", data::JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    f.backend.sql("insert into public.team_settings (org_id, ai) values (%s, '{\"version\": 4, \"defaultAction\": \"deny\"}')",
                  "[\"" + acme + "\"]");
    f.backend.sql("insert into public.org_members (org_id, user_id, role) select %s, id, 'operator' from auth.users "
                  "where email = %s",
                  "[\"" + acme + "\", \"" + Bob + "\"]");
    f.signInAs(Bob);
    ASSERT_EQ(f.finishedCount, 1) << f.model->note.get();
    ASSERT_TRUE(f.session->org());
    const data::Guid bob = f.session->userId();
    const data::Guid org = *data::Guid::parse(acme);
    core::TeamPolicyService held(std::make_shared<core::SupabaseTeamApi>(f.session->db()), f.session->store(), bob, org);
    ASSERT_TRUE(held.refresh());
    ASSERT_TRUE(held.hasHeldPolicy());

    // The operator drops the membership and plants an invitation of a looser organisation.
    const std::string loose = ann.rpc("create_org", data::JSONValue::obj({{"p_name", "Loose"}}))->find("id")->stringValue().value();
    ann.insertOnly("org_invites", data::JSONValue::obj({{"org_id", loose}, {"email", Bob}, {"role", "admin"},
                                                        {"invited_by", annId}}));
    f.backend.sql("delete from public.org_members where org_id = %s and user_id = %s::uuid",
                  "[\"" + acme + "\", \"" + bob.description() + "\"]");
    f.remake();
    f.signInAs(Bob);
    EXPECT_EQ(f.finishedCount, 2) << f.model->note.get();
    EXPECT_NE(f.model->mode.get(), Mode::Org);
    EXPECT_NE(f.model->mode.get(), Mode::Invitation);
    EXPECT_FALSE(f.session->org());
    EXPECT_EQ(core::GoverningOrg::holding(f.session->store(), bob), org);

    // The person's own leaving ends the hold: the next sign-in goes on to the invitation.
    f.session->leaveOrg(org);
    held.forget();
    f.remake();
    f.signInAs(Bob);
    EXPECT_EQ(f.model->mode.get(), Mode::Invitation);
}

TEST(SignInFlows, AForcedChangeComesFirstOnlineAndASuspendedMemberIsSignedOut)
{
    ModelFixture f;
    f.backend.createUser(Ann, derivedAuth(Ann), true, R"({"must_change_password":true})");
    f.makeVault(Ann, ModelFixture::keyOf(Ann));
    f.signInAs(Ann);
    ASSERT_EQ(f.model->mode.get(), Mode::ChangePassword);

    const std::string mine = "My own password 2024";
    f.model->recoverText.set(Password);
    f.model->password.set(mine);
    f.model->confirm.set(mine);
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::Org);   // vault open, no organisation
    EXPECT_NO_THROW(f.session->db()->checkPassword(Ann, derivedAuth(Ann, mine)));
    EXPECT_EQ(f.model->recoverText.get(), "");

    // Offline the change cannot be made: the routing goes by the vault, here locked (it is
    // still under the first password's key).
    const data::Guid annId = f.session->userId();
    f.session->signOut(core::UnsavedChanges::Keep);
    f.session->signInLocally(data::Profile{annId, Ann, "Ann", {}, {}, {}, {}}, std::nullopt, "owner",
                                ModelFixture::keyOf(Ann));
    f.session->signOut(core::UnsavedChanges::Keep);   // leaves the identity record under the known name
    f.renew("http://127.0.0.1:9");
    f.signInAs(Ann, mine);
    EXPECT_TRUE(f.session->offline());
    EXPECT_EQ(f.model->mode.get(), Mode::VaultUnlock);

    // A suspended member without a visible organisation is signed out.
    ModelFixture g;
    g.signUp("bob@example.test");
    g.makeVault("bob@example.test", ModelFixture::keyOf("bob@example.test"));
    g.backend.sql("insert into public.orgs (name, created_by) select 'Corp', id from auth.users");
    g.backend.sql("insert into public.org_members (org_id, user_id, role, suspended) "
                  "select o.id, u.id, 'operator', true from public.orgs o, auth.users u");
    g.signInAs("bob@example.test");
    EXPECT_EQ(g.model->mode.get(), Mode::SignIn);
    EXPECT_EQ(g.model->note.get(), "An administrator has suspended your access to the organisation. Ask them to "
                                   "reactivate you.");
    EXPECT_FALSE(g.model->noteIsError.get());
    EXPECT_EQ(g.session->db()->session(), std::nullopt);
}

TEST(SignInFlows, UnlockFollowsTheOwnerCheck)
{
    ModelFixture f;
    f.signUp(Ann);
    f.makeVault(Ann, ModelFixture::keyOf(Ann));
    f.signInAs(Ann);   // remembered from here on
    ASSERT_TRUE(f.session->hasRememberedSession());

    f.renew();
    ASSERT_EQ(f.model->mode.get(), Mode::Unlock);
    f.owner = TouchID::Result::Failed;
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::Unlock);
    EXPECT_EQ(f.model->note.get(), "That didn't confirm it was you. Try again, or use another account.");
    EXPECT_TRUE(f.model->noteIsError.get());

    // Cancelled by the person: back where they were, with nothing called a failure.
    f.owner = TouchID::Result::Cancelled;
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::Unlock);
    EXPECT_EQ(f.model->note.get(), "");
    EXPECT_FALSE(f.model->noteIsError.get());
    EXPECT_FALSE(f.model->busy.get());

    f.owner = TouchID::Result::Unavailable;
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::SignIn);
    EXPECT_EQ(f.model->note.get(), "This computer can't confirm it's you, so enter your account password.");
    EXPECT_FALSE(f.model->noteIsError.get());
    EXPECT_EQ(f.model->email.get(), Ann);

    f.remake();
    f.owner = TouchID::Result::Ok;
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::Org);
    EXPECT_EQ(f.session->vaultStatus(), core::VaultStatus::Open);

    // A remembered sign-in the backend refuses.
    f.backend.revokeRefreshToken(f.session->store().load()->refreshToken);
    f.renew();
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::SignIn);
    EXPECT_EQ(f.model->note.get(), "Your saved session has expired. Sign in with your account password.");
}

TEST(SignInFlows, TheSecondStepByCodeByRecoveryCodeAndByPasskey)
{
    ModelFixture f;
    f.signUp(Ann);
    const auto app = f.backend.addFactor(Ann);
    f.backend.addRecoveryCodes(Ann, {"Kilo-Lima-7"});
    f.signInAs(Ann);
    ASSERT_EQ(f.model->mode.get(), Mode::SecondFactor);
    EXPECT_TRUE(f.model->hasTotp.get());
    EXPECT_FALSE(f.model->hasPasskey.get());
    f.model->totpCode.set("000000");
    f.submit();
    EXPECT_EQ(f.model->note.get(), "That code isn't right. Check the time on your phone and try the newest code.");
    const std::string code = testsupport::totpCode(app.secret);
    f.model->totpCode.set(code.substr(0, 3) + " " + code.substr(3));
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);

    // A recovery code: the offer to replace lost factors comes before the routing.
    f.remake();
    f.signInAs(Ann);
    f.model->toggleRecoveryCode();
    EXPECT_TRUE(f.model->useRecoveryCode.get());
    f.model->recoveryCode.set("Kilo-Lima-7");
    f.alerts->press(0);   // "Open account page"
    f.followBrowser = false;
    f.submit();
    ASSERT_EQ(f.alerts->shown.size(), 1u);
    EXPECT_EQ(f.alerts->shown[0].messageText, "You used a recovery code");
    EXPECT_NE(f.alerts->shown[0].informativeText.find("Open ostrel.invalid/account now?"), std::string::npos);
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://ostrel.invalid/account#security"});
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);

    // A passkey: cancelled is a plain note, a failure an error, and neither leaves the step.
    testsupport::SoftPasskey key;
    f.backend.addPasskey(Ann, key.credentialIdText(), key.x(), key.y());
    f.remake();
    f.signInAs(Ann);
    EXPECT_TRUE(f.model->hasPasskey.get());
    for (bool cancelled : {true, false}) {
        f.model->passkeys = std::make_shared<RefusingAuthenticator>(cancelled);
        f.model->usePasskey();
        f.settle();
        EXPECT_EQ(f.model->noteIsError.get(), !cancelled);
        EXPECT_EQ(f.model->note.get(), cancelled ? "Passkey cancelled." : "The security key stopped answering.");
        EXPECT_FALSE(f.model->busy.get());
        EXPECT_EQ(f.model->mode.get(), Mode::SecondFactor);
    }
    f.model->passkeys = std::make_shared<SoftAuthenticator>(key);
    f.model->usePasskey();
    f.settle();
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);
    EXPECT_EQ(f.session->signInMethod(), "passkey");
}

TEST(SignInFlows, TheResetFinishesByItsLinkWhileTheCodeScreenWaits)
{
    ModelFixture f;
    f.signUp(Ann);
    f.model->email.set("  " + Ann + "\t");
    f.model->forgot();
    EXPECT_EQ(f.model->mode.get(), Mode::ResetEmail);
    EXPECT_EQ(f.model->resetEmail.get(), Ann);
    f.model->submit();
    ASSERT_TRUE(waitFor([&] { return f.model->mode.get() == Mode::ResetCode; }, std::chrono::seconds(30)));
    EXPECT_EQ(f.model->note.get(), "If that address has a Ostrel account, an email is on its way. It can take a minute.");
    EXPECT_EQ(f.model->linkStatus.get(), "Waiting for you to click the link in the email…");

    const auto visit = testsupport::visitInBrowser(f.backend.mailbox().back().link);
    EXPECT_NE(visit.body.find("Email confirmed"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return f.model->linkConfirmed.get(); }, std::chrono::seconds(30)));
    EXPECT_EQ(f.model->linkStatus.get(), "✓ Email confirmed.");

    const std::string fresh = "A fresh account password 7";
    f.model->password.set(fresh);
    f.model->confirm.set(fresh);
    f.submit();   // no code typed: the link stands for it
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);
    EXPECT_FALSE(f.model->linkConfirmed.get());
    EXPECT_EQ(f.model->password.get(), "");
    EXPECT_NO_THROW(f.session->db()->checkPassword(Ann, derivedAuth(Ann, fresh)));
}

TEST(SignInFlows, ABrowserSignInCancelledBeforeOrAfterTheBrowserReturns)
{
    ModelFixture f;
    f.backend.setProvider("github", true);
    f.backend.setProviderAccount("github", "gina@example.test");

    // Before: the browser never comes back.
    f.followBrowser = false;
    f.model->signInWith("github");
    EXPECT_TRUE(f.model->googleWaiting.get());
    EXPECT_EQ(f.model->note.get(), "Finish signing in with GitHub in your browser…");
    ASSERT_TRUE(waitFor([&] { return !f.opened.empty(); }));
    EXPECT_EQ(f.model->switchLink(), (SwitchLink{"", "Cancel"}));
    f.model->switchTapped();
    f.settle();
    EXPECT_EQ(f.model->note.get(), "GitHub sign-in cancelled.");
    EXPECT_FALSE(f.model->noteIsError.get());
    EXPECT_FALSE(f.model->googleWaiting.get());
    EXPECT_FALSE(f.model->busy.get());
    EXPECT_EQ(f.session->db()->session(), std::nullopt);
    EXPECT_EQ(f.backend.count("POST", "/auth/v1/token", "grant_type=pkce"), 0u);

    // After: the browser has returned and the code is being exchanged when the person presses
    // Cancel; the exchange still succeeds, and that account is signed out again.
    f.followBrowser = true;
    f.backend.setExchangeDelay(std::chrono::milliseconds(1500));
    f.model->signInWith("github");
    ASSERT_TRUE(waitFor([&] { return f.backend.count("POST", "/auth/v1/token", "grant_type=pkce") == 1; },
                        std::chrono::seconds(30)));
    f.model->switchTapped();
    f.settle();
    EXPECT_EQ(f.model->note.get(), "GitHub sign-in cancelled.");
    EXPECT_EQ(f.session->db()->session(), std::nullopt);
    EXPECT_EQ(f.backend.count("POST", "/auth/v1/logout"), 1u);   // the session the exchange made
    EXPECT_EQ(f.model->mode.get(), Mode::SignIn);
    EXPECT_EQ(f.session->profile(), std::nullopt);
}

// Every account on this computer reads a program's command line in /proc: the browser is
// started with the address of a page in the private folder, which alone carries the sign-in's
// state and challenge, and goes once the sign-in has ended.
TEST(SignInFlows, TheBrowserIsStartedWithAPageAndNoSecretOnItsCommandLine)
{
    ModelFixture f;
    f.backend.setProvider("github", true);
    f.backend.setProviderAccount("github", "gina@example.test");
    testsupport::TempDir desktop{"ostrel-desktop"};
    const auto bin = desktop / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\npage=\"${1#file://}\"\nstat -c %a \"$page\" > " << (desktop / "mode").string()
                                    << "\ncp \"$page\" " << (desktop / "page").string() << "\nprintf '%s\\n' \"$@\" > "
                                    << (desktop / "args.tmp").string() << " && mv " << (desktop / "args.tmp").string()
                                    << " " << (desktop / "args").string() << "\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    f.model->openPage = Desktop::openLocalPage;

    f.model->signInWith("github");
    const bool started = waitFor([&] { return std::filesystem::exists(desktop / "args"); }, std::chrono::seconds(30));
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(started) << "the browser was not started";
    const auto text = [&](const char* name) {
        std::ifstream in(desktop / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string arguments = text("args");
    ASSERT_TRUE(arguments.starts_with("file:///")) << arguments;
    EXPECT_EQ(arguments.find('\n'), arguments.size() - 1) << "one argument: " << arguments;
    for (const char* secret : {"state", "challenge", "authorize", "127.0.0.1"})
        EXPECT_EQ(arguments.find(secret), std::string::npos) << secret << " on the command line: " << arguments;
    EXPECT_EQ(text("mode"), "600\n");
    EXPECT_NE(text("page").find("code_challenge="), std::string::npos) << "the page carries what the browser needs";
    const std::string page = arguments.substr(std::string_view("file://").size(), arguments.size() - 8);
    EXPECT_EQ(std::filesystem::path(page).parent_path(), platform::Paths::privateTemp());

    auto visited = std::async(std::launch::async, testsupport::visitInBrowser,
                              ModelFixture::forwardedBy("file://" + (desktop / "page").string()));
    f.settle();
    EXPECT_EQ(visited.get().exitCode, 0);
    EXPECT_EQ(f.session->db()->session()->user.email, "gina@example.test");
    EXPECT_FALSE(std::filesystem::exists(page)) << "the page outlived the sign-in";
}

// A browser in a Snap or Flatpak sandbox cannot open the private temporary folder: its page goes
// to a private folder of the browser's own, and only to one that is private.
TEST(SignInFlows, ASandboxedBrowsersPageGoesToAPrivateFolderOfItsOwn)
{
    testsupport::TempDir runtime{"ostrel-runtime"};
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const auto snap = runtime.path() / "snap.firefox";
    const auto flatpak = platform::Paths::home() / ".var/app/org.mozilla.firefox";
    std::filesystem::create_directories(snap);
    std::filesystem::create_directories(flatpak);
    std::filesystem::permissions(snap, std::filesystem::perms::owner_all);
    std::filesystem::permissions(flatpak, std::filesystem::perms::owner_all);
    struct Case { std::optional<std::string> browser; std::filesystem::path folder; };
    const Case cases[] = {
        {"firefox_firefox.desktop", snap}, {"org.mozilla.firefox.desktop", flatpak},
        {"firefox.desktop", runtime.path()}, {std::nullopt, runtime.path()},
        {"chromium_chromium.desktop", runtime.path()},   // no folder of its own here
        {"snap.firefox/../x_y.desktop", runtime.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser.value_or("none"));
        EXPECT_EQ(SignInPage::folderFor(c.browser), c.folder);
    }
    const SignInPage page("https://example.test/authorize?state=s", SignInPage::folderFor("firefox_firefox.desktop"));
    EXPECT_EQ(page.file().parent_path(), snap);
    EXPECT_EQ(platform::Files::modeOf(page.file()), 0600u);
    std::filesystem::permissions(snap, std::filesystem::perms::owner_all | std::filesystem::perms::others_read
                                           | std::filesystem::perms::others_exec);
    EXPECT_EQ(SignInPage::folderFor("firefox_firefox.desktop"), runtime.path()) << "a folder open to others";
    if (saved)
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(SignInFlows, ARealBackupRestoredThroughThePanelAndPromptsBecomesTheNewVault)
{
    ModelFixture f;
    f.signUp(Ann);
    f.signInAs(Ann);
    ASSERT_EQ(f.model->mode.get(), Mode::VaultNew);

    vault::VaultData data;
    data.settings["restored"] = "yes";
    const auto backupFile = f.folder / "Ostrel-backup-20240101-000000.obackup";
    platform::Files::writeAtomic(backupFile, toString(vault::VaultBackup::create(data, "backup secret 1", std::nullopt,
                                                                                   std::string("Workstation"))));
    // Cancelled at the panel, then at the password: nothing changes.
    f.model->restoreFromBackup();
    EXPECT_EQ(f.panels->opened.size(), 1u);
    EXPECT_EQ(f.panels->opened[0].extensions, std::vector<std::string>{"obackup"});
    f.panels->toOpen = backupFile;
    f.model->restoreFromBackup();
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);
    EXPECT_EQ(f.model->note.get(), "");

    // A wrong password: the backup's own sentence.
    f.alerts->press(0, {"wrong one"});
    f.alerts->handle(onTheDialog);
    f.model->restoreFromBackup();
    f.settle();
    EXPECT_EQ(f.model->note.get(), "That isn't the password for this backup. Nothing was changed.");
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);

    f.alerts->press(0, {"backup secret 1"});
    f.alerts->handle(onTheDialog);
    f.alerts->press(0);   // "Restore"
    f.model->restoreFromBackup();
    f.settle();
    ASSERT_EQ(f.model->mode.get(), Mode::VaultSetup);
    EXPECT_EQ(f.alerts->shown.back().messageText, "Restore this backup?");
    EXPECT_EQ(f.alerts->shown.back().informativeText.rfind("Made on Workstation.\n\nIt holds ", 0), 0u);
    EXPECT_EQ(f.model->newSource, NewVaultSource::Restore);

    const std::string vaultPassword = "Vault password 2024 x";
    f.model->password.set(vaultPassword);
    f.model->confirm.set(vaultPassword);
    f.submit();
    ASSERT_EQ(f.model->mode.get(), Mode::Recovery);
    f.model->savedTicked.set(true);
    f.submit();
    EXPECT_EQ(f.model->mode.get(), Mode::Org);
    const auto opened = vault::VaultStore::open(f.session->vaultPath(), ModelFixture::keyOf(Ann, vaultPassword));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->data()->settings.at("restored"), "yes");
}

// A backup chooses its own Argon2id work, up to the caps. While one at the cap opens, the
// progress alert's Cancel stops the wait and the page is as it was, nothing more asked; the next
// backup then opens. On the real dialog.
TEST(SignInFlows, CancelWhileABackupOpensLeavesThePageAsItWasAndTheNextOneOpens)
{
    ModelFixture f;
    f.signUp(Ann);
    f.signInAs(Ann);
    ASSERT_EQ(f.model->mode.get(), Mode::VaultNew);

    vault::VaultData data;
    data.settings["restored"] = "yes";
    const Bytes made = vault::VaultBackup::create(data, "backup secret 1", std::nullopt, std::string("Workstation"));
    const std::string good(made.begin(), made.end());
    // The checksum covers the ciphertext only, so the settings can be raised in place.
    const std::string ours = R"("ops":3,"memKib":65536)";
    std::string heavy = good;
    ASSERT_NE(heavy.find(ours), std::string::npos) << good.substr(0, 200);
    heavy.replace(heavy.find(ours), ours.size(), R"("ops":4,"memKib":262144)");
    platform::Files::writeAtomic(f.folder / "good.obackup", good);
    platform::Files::writeAtomic(f.folder / "heavy.obackup", heavy);

    f.panels->toOpen = f.folder / "heavy.obackup";
    f.alerts->press(0, {"backup secret 1"});
    f.alerts->handle(cancelOnTheDialog);
    f.model->restoreFromBackup();
    f.settle();
    ASSERT_EQ(f.alerts->shown.size(), 2u);
    EXPECT_EQ(f.alerts->shown[1].messageText, "Opening the backup…");
    EXPECT_EQ(f.alerts->shown[1].buttons, std::vector<std::string>{"Cancel"});
    EXPECT_EQ(f.model->mode.get(), Mode::VaultNew);
    EXPECT_FALSE(f.model->busy.get());
    EXPECT_EQ(f.model->note.get(), "");
    EXPECT_FALSE(f.model->noteIsError.get());

    f.alerts->shown.clear();
    f.panels->toOpen = f.folder / "good.obackup";
    f.alerts->press(0, {"backup secret 1"});
    f.alerts->handle(onTheDialog);
    f.alerts->press(0);   // "Restore"
    f.model->restoreFromBackup();
    f.settle();
    ASSERT_EQ(f.alerts->shown.size(), 3u);
    EXPECT_EQ(f.alerts->shown[2].messageText, "Restore this backup?");
    EXPECT_EQ(f.model->mode.get(), Mode::VaultSetup);
    EXPECT_EQ(f.model->newSource, NewVaultSource::Restore);
}

TEST(SignInFlows, TheRecoveryKeyIsCopiedAsASecretAndSavedOwnerOnly)
{
    ModelFixture f;
    f.signUp(Ann);
    f.signInAs(Ann);
    f.model->submit();   // an empty vault
    const std::string vaultPassword = "Vault password 2024 x";
    f.model->password.set(vaultPassword);
    f.model->confirm.set(vaultPassword);
    f.submit();
    ASSERT_EQ(f.model->mode.get(), Mode::Recovery);
    const std::string key = f.model->recoveryKey.get();

    f.model->copyKey();
    EXPECT_EQ(f.copied, std::vector<std::string>{key});
    EXPECT_TRUE(f.model->keySaved.get());
    EXPECT_EQ(f.model->note.get(), "Copied. Paste it somewhere safe, and use Download too.");

    f.model->keySaved.set(false);
    f.model->downloadKey();   // cancelled
    EXPECT_FALSE(f.model->keySaved.get());
    ASSERT_EQ(f.panels->saved.size(), 1u);
    EXPECT_EQ(f.panels->saved[0].proposedName, "Ostrel recovery key.txt");
    EXPECT_TRUE(f.panels->saved[0].startInDocuments);
    const auto file = f.folder / "key.txt";
    f.panels->toSave = file;
    f.model->downloadKey();
    EXPECT_TRUE(f.model->keySaved.get());
    EXPECT_EQ(f.model->note.get(), "Saved to " + file.string());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "Ostrel recovery key");
    EXPECT_EQ(lines[2], "Account: " + Ann);
    EXPECT_TRUE(lines[3].starts_with("Created: 20"));
    EXPECT_EQ(lines[5], key);
    EXPECT_EQ(text.str().back(), '\n');
    // The key saved is the key that opens the vault once it is made.
    f.model->savedTicked.set(true);
    f.submit();
    EXPECT_NE(vault::VaultStore::openWithRecovery(f.session->vaultPath(), key), nullptr);
}
