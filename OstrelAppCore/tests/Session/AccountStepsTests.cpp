// The account after sign-in on the stand-in: the organisation (invitations answered by the
// person), the
// account password change and the forced one, and signing out with or without unsaved vault
// changes, after which a second person signs in on the same session object.

#include "SignInFixture.h"

#include "OstrelVault/VaultStore.h"

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::test;
namespace fs = std::filesystem;

namespace {

const std::string Ann = "ann@example.test";
const std::string Bob = "bob@example.test";

std::string derivedAuth(const std::string& email, const std::string& password)
{
    return security::KeyVault::derive(email, password, security::KdfParams::current).authPassword;
}

std::string idOf(const std::optional<data::JSONValue>& row)
{
    return row->find("id")->stringValue().value();
}

} // namespace

TEST(AccountSteps, AnInvitationJoinsOnlyWhenThePersonJoins)
{
    SignInFixture f;
    f.signUp(Ann);
    f.signUp(Bob);
    f.session->signIn(Ann, Password);
    f.session->createOrg("  Acme Ltd\t");
    ASSERT_TRUE(f.session->org());
    EXPECT_EQ(f.session->org()->name, "Acme Ltd");
    EXPECT_EQ(f.session->role(), "owner");
    const std::string acme = f.session->org()->id.description();
    const auto role = f.db()->insert<data::JSONValue>(
        "org_roles", data::JSONValue::obj({{"org_id", acme}, {"name", "Night shift"}, {"base", "operator"},
                                           {"default_rights", data::JSONValue(data::JSONValue::Array{})}}));
    f.db()->insertOnly("org_invites", data::JSONValue::obj({{"org_id", acme}, {"email", "BOB@example.test"},
                                                            {"role", "operator"},
                                                            {"invited_by", f.session->userId().description()}}));
    f.session->signOut(UnsavedChanges::Keep);

    // Nothing of Acme is Bob's before he joins; the invitation says who asks him in, and as what.
    f.session->signIn(Bob, Password);
    EXPECT_EQ(f.session->loadOrg(), std::nullopt);
    const auto invites = f.session->waitingInvites().shown;
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].orgName, "Acme Ltd");
    EXPECT_EQ(invites[0].inviterEmail, Ann);
    EXPECT_EQ(invites[0].role, "operator");
    ASSERT_TRUE(invites[0].expiresAt);
    EXPECT_NEAR(invites[0].expiresAt->secondsSince(invites[0].createdAt), 7 * 86400.0, 1.0);
    f.session->joinInvite(invites[0]);
    ASSERT_TRUE(f.session->org());
    EXPECT_EQ(f.session->org()->id.description(), acme);
    EXPECT_TRUE(f.session->waitingInvites().shown.empty());
    EXPECT_EQ(f.session->role(), "operator");
    EXPECT_EQ(f.session->customRoleName(), "");
    EXPECT_FALSE(f.session->suspended());
    // The identity record of this computer follows the organisation.
    const auto identity = data::JSONValue::parse(*f.session->store().loadBlob("identity"));
    EXPECT_EQ(identity.find("org")->find("name")->stringValue(), "Acme Ltd");
    EXPECT_EQ(identity.find("role")->stringValue(), "operator");

    // The organisation Bob chose last is the one he opens: his own, once he made it.
    f.session->createOrg("Bob's");
    EXPECT_EQ(f.session->org()->name, "Bob's");
    EXPECT_EQ(f.session->role(), "owner");
    const std::string bobId = f.userIdOf(Bob).description();
    f.backend.sql("delete from public.orgs where created_by = %s::uuid", "[\"" + bobId + "\"]");
    EXPECT_EQ(f.session->loadOrg()->id.description(), acme);
    f.session->signOut(UnsavedChanges::Keep);

    // An invitation waits for Bob's answer while he works in Acme, and a membership that
    // appeared without his choice is never opened.
    f.session->signIn(Ann, Password);
    const std::string beta = idOf(f.db()->rpc("create_org", data::JSONValue::obj({{"p_name", "Beta"}})));
    f.db()->insertOnly("org_invites", data::JSONValue::obj({{"org_id", beta}, {"email", Bob}, {"role", "operator"},
                                                            {"invited_by", f.session->userId().description()}}));
    const std::string gamma = idOf(f.db()->rpc("create_org", data::JSONValue::obj({{"p_name", "Gamma"}})));
    f.backend.sql("insert into public.org_members (org_id, user_id, role, chosen_at) values (%s, %s, 'admin', null)",
                  "[\"" + gamma + "\", \"" + bobId + "\"]");
    f.db()->update("org_members", data::RestQuery().eq("org_id", acme).eq("user_id", bobId),
                   data::JSONValue::obj({{"custom_role_id", idOf(role)}}));
    f.session->signOut(UnsavedChanges::Keep);

    // A custom role gives its name; a suspended membership hides the organisation.
    f.session->signIn(Bob, Password);
    EXPECT_EQ(f.session->loadOrg()->id.description(), acme);
    EXPECT_EQ(f.session->customRoleName(), "Night shift");
    const auto toBeta = f.session->waitingInvites().shown;
    ASSERT_EQ(toBeta.size(), 1u);
    EXPECT_EQ(toBeta[0].orgName, "Beta");
    f.session->declineInvite(toBeta[0].id);
    EXPECT_TRUE(f.session->waitingInvites().shown.empty());
    EXPECT_EQ(f.backend.sql("select (select count(*) from public.org_members where org_id = %s) + "
                            "(select count(*) from public.org_invites where org_id = %s) as n",
                            "[\"" + beta + "\", \"" + beta + "\"]"),
              R"([{"n": 1}])");
    EXPECT_THROW(f.session->joinInvite(toBeta[0]), data::SupabaseError);
    f.session->signOut(UnsavedChanges::Keep);
    f.backend.sql("update public.org_members set suspended = true where org_id = %s and user_id = %s::uuid",
                  "[\"" + acme + "\", \"" + bobId + "\"]");
    f.session->signIn(Bob, Password);
    EXPECT_EQ(f.session->loadOrg(), std::nullopt);
    EXPECT_TRUE(f.session->suspended());
    f.session->signOut(UnsavedChanges::Keep);

    // Ann, the only owner of the organisation she chose last (Gamma), cannot leave it and it
    // stays open; once Bob owns it too, she leaves, and the one she chose before opens.
    f.session->signIn(Ann, Password);
    ASSERT_EQ(f.session->loadOrg()->id.description(), gamma);
    try {
        f.session->leaveOrg();
        ADD_FAILURE() << "the last owner left";
    } catch (const data::SupabaseError& error) {
        EXPECT_EQ(error.message(), "You are its last owner. Make another member an owner first.");
    }
    EXPECT_EQ(f.session->org()->id.description(), gamma);
    f.backend.sql("update public.org_members set role = 'owner' where org_id = %s and user_id = %s",
                  "[\"" + gamma + "\", \"" + bobId + "\"]");
    f.session->leaveOrg();
    EXPECT_EQ(f.session->org()->id.description(), beta);
}

TEST(AccountSteps, AnUnconfirmedAddressTakesNoInvitation)
{
    SignInFixture f;
    f.signUp(Ann);
    f.session->signIn(Ann, Password);
    f.session->createOrg("Acme");
    f.db()->insertOnly("org_invites",
                       data::JSONValue::obj({{"org_id", f.session->org()->id.description()}, {"email", Bob},
                                             {"role", "admin"}, {"invited_by", f.session->userId().description()}}));
    // Someone signs up with Bob's address and never confirms it.
    f.backend.createUser(Bob, "whatever", false);
    data::SupabaseClient impostor(data::SupabaseConfig(f.backend.url(), f.backend.publishableKey()));
    impostor.setSession(data::SupabaseClient::parseSession(data::JSONValue::parse(f.backend.openSession(Bob, "password"))));
    EXPECT_EQ(impostor.rpc("pending_invites", data::JSONValue(data::JSONObject{}))->text(), "[]");
    const std::string invite = data::JSONValue::parse(f.backend.sql("select id from public.org_invites"))
                                   .arrayValue()->front().find("id")->stringValue().value();
    EXPECT_THROW(impostor.rpc("accept_invite", data::JSONValue::obj({{"p_invite", invite}})), data::SupabaseError);
    EXPECT_TRUE(impostor.select<data::JSONValue>("orgs", "select=*").empty());
}

TEST(AccountSteps, OfflineTheOrganisationIsTheRecordsAndAFailedReadKeepsIt)
{
    SignInFixture f;
    f.signUp(Ann);
    f.makeVault(f.userIdOf(Ann), vaultKeyOf(Ann));
    f.session->signIn(Ann, Password);
    f.session->createOrg("Acme");
    const auto org = f.session->org();
    ASSERT_TRUE(org);

    // The memberships cannot be read: the organisation stays.
    f.backend.sql("revoke select on public.org_members from authenticated");
    EXPECT_THROW(f.session->loadOrg(), data::SupabaseError);
    EXPECT_EQ(f.session->org(), org);

    // Without a network the organisation of the identity record is the answer, with no request
    // (every request to this address would fail).
    const auto offline = f.sessionAt("http://127.0.0.1:9");
    offline->signIn(Ann, Password);
    ASSERT_TRUE(offline->offline());
    EXPECT_EQ(offline->loadOrg(), org);
    EXPECT_EQ(offline->role(), "owner");
}

TEST(AccountSteps, TheAccountPasswordChangesOnlyWithTheCurrentOne)
{
    SignInFixture f;
    f.signUp(Ann);
    f.session->signIn(Ann, Password);
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Missing);
    ASSERT_TRUE(f.session->holdsAccountPassword());

    const auto wrong = failureOf([&] { f.session->changeAccountPassword("not it", "a new account password"); });
    EXPECT_EQ(wrong.message(), "The current account password isn't right.");
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(wrong.code(), "invalid_credentials");

    const auto before = *f.db()->session();
    f.session->changeAccountPassword(Password, "a new account password");
    EXPECT_EQ(f.db()->session(), before);
    EXPECT_NO_THROW(f.db()->checkPassword(Ann, derivedAuth(Ann, "a new account password")));
    EXPECT_THROW(f.db()->checkPassword(Ann, derivedAuth(Ann, Password)), data::SupabaseError);
    // A sign-in still in progress follows the new password for its vault step.
    EXPECT_TRUE(f.session->isAccountPassword("a new account password"));
    for (const auto& request : f.backend.requests())
        EXPECT_EQ(request.body.find("a new account password"), std::string::npos);

    f.session->signOut(UnsavedChanges::Keep);
    EXPECT_EQ(failureOf([&] { f.session->changeAccountPassword("a", "b"); }).message(), "Sign in first.");
}

TEST(AccountSteps, AForcedChangeIsDoneOnceAndTheNextPersonStartsClean)
{
    SignInFixture f;
    f.backend.createUser(Ann, derivedAuth(Ann, Password), true, R"({"must_change_password":true})");
    f.backend.createUser(Bob, derivedAuth(Bob, Password), true, R"({"must_change_password":true})");

    f.session->signIn(Ann, Password);
    EXPECT_TRUE(f.session->mustChangePassword());
    f.session->changeAccountPassword(Password, "Ann's own password");
    f.session->completePasswordChange();
    EXPECT_TRUE(f.db()->session()->user.mustChangePassword);   // the stored session still says so
    EXPECT_FALSE(f.session->mustChangePassword());
    f.session->keepTransferAudit(pairing::TransferAudit{});
    f.session->signOut(UnsavedChanges::Keep);

    // Bob on the same session object: his own forced change, and none of Ann's records.
    f.session->signIn(Bob, Password);
    EXPECT_TRUE(f.session->mustChangePassword());
    EXPECT_TRUE(f.session->pendingTransferAudit().empty());
    EXPECT_EQ(f.session->customRoleName(), "");
    EXPECT_FALSE(f.session->suspended());
}

TEST(AccountSteps, SignOutKeepsOrDiscardsUnsavedChangesAsAsked)
{
    SignInFixture f;
    f.signUp(Ann);
    f.makeVault(f.userIdOf(Ann), vaultKeyOf(Ann));
    f.session->signIn(Ann, Password);
    const auto open = f.session->vault();
    ASSERT_NE(open, nullptr);
    {
        auto gate = open->lock();
        open->data()->settings["unsaved"] = "yes";
        open->saveSoon();
    }
    open->onSaveStep([](vault::VaultStore::SaveStep) { throw vault::VaultSaveError("The disk is full."); });

    EXPECT_THROW(f.session->signOut(UnsavedChanges::Keep), vault::VaultSaveError);
    EXPECT_EQ(f.session->vault(), open);
    EXPECT_TRUE(f.session->hasRememberedSession());
    EXPECT_TRUE(f.db()->session());

    f.session->signOut(UnsavedChanges::Discard);
    EXPECT_EQ(f.session->vault(), nullptr);
    EXPECT_FALSE(f.session->hasRememberedSession());
    EXPECT_EQ(f.db()->session(), std::nullopt);
    EXPECT_EQ(f.session->store().loadBlob("identity"), std::nullopt);
    EXPECT_THROW(f.session->userId(), data::SupabaseError);
    const auto onDisk = vault::VaultStore::open(open->path(), vaultKeyOf(Ann));
    ASSERT_NE(onDisk, nullptr);
    EXPECT_EQ(onDisk->data()->settings.count("unsaved"), 0u);
}
