// The people service over the root state's real session on the backend stand-in: who may do
// what in an organisation (the backend's own rules, read through explain), accounts made for
// new people, and the audit entries read back from the reopened vault.

#include "QtApp.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelAppCore/People/PendingChanges.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultData.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::core;
using ostrel::app::test::qtApp;
namespace fs = std::filesystem;
using data::Guid;
using data::JSONValue;

namespace {

const std::string AccountPassword = "correct horse battery";
const std::string VaultPassword = "Vault password 2024 x";

std::string jsonList(std::initializer_list<std::string> values)
{
    std::string out = "[";
    for (const auto& value : values)
        out += (out.size() > 1 ? "," : "") + JSONValue(value).text();
    return out + "]";
}

// One signed-in person with the service the people feature makes over their workspace.
struct Actor {
    std::shared_ptr<AppSession> session;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<PeopleService> service;
    Guid id;
};

class People : public ::testing::Test {
protected:
    People()
    {
        qtApp();
        testsupport::Keyring::running();
        platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                                   + backend.publishableKey() + R"("})");
        ConfigSearch search;
        search.configFolder = config.path();
        AppParts parts = AppParts::standard();
        parts.makeSignIn = [this](AppState&, std::function<void()> finished) {
            finishSignIn = std::move(finished);
            return std::make_shared<SignInFlow>();
        };
        parts.features.clear();
        app = AppState::make({"ostrel"}, parts, search);
        EXPECT_TRUE(test::waitFor([&] { return !app->waitingForKeyring.get(); }, std::chrono::seconds(60)));

        // The owner signs up in the application, sets up a vault and an organisation.
        auto& session = *app->session;
        EXPECT_TRUE(session.signUp("ann@example.test", "Ann", AccountPassword));
        session.startNewVault(std::make_shared<vault::VaultData>());
        session.setVaultPassword(VaultPassword);
        session.beginRecoveryKey();
        session.commitNewVault();
        session.createOrg("Acme");
        finishSignIn();
        EXPECT_TRUE(app->workspace.get());
        org = session.org()->id.description();
        owner = {app->session, app->workspace.get(), std::make_shared<PeopleService>(app->workspace.get()), session.userId()};
    }

    // Another person with an account and a role in Ann's organisation (or their own).
    Actor member(const std::string& email, const std::string& role, bool ownOrg = false)
    {
        Actor actor;
        actor.session = std::make_shared<AppSession>(app->session->config(), nullptr, folders.path() / email,
                                                     security::KeyVault::randomBytes(32));
        EXPECT_TRUE(actor.session->signUp(email, email.substr(0, email.find('@')), AccountPassword));
        actor.id = actor.session->userId();
        if (ownOrg)
            actor.session->createOrg("Other");
        else
            backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, %s)",
                        jsonList({org, actor.id.description(), role}));
        actor.session->loadOrg();
        actor.workspace = std::make_shared<Workspace>(*actor.session, "test-computer");
        actor.service = std::make_shared<PeopleService>(actor.workspace);
        return actor;
    }

    // Everything of the organisations' people, as the database holds it.
    std::string tables() const
    {
        return backend.sql("select (select coalesce(json_agg(m order by m.user_id), '[]') from "
                           "(select org_id, user_id, role, custom_role_id, suspended from public.org_members) m)::text || "
                           "(select coalesce(json_agg(r order by r.name), '[]') from public.org_roles r)::text || "
                           "(select coalesce(json_agg(g order by g.name), '[]') from public.groups g)::text || "
                           "(select coalesce(json_agg(l order by l.user_id), '[]') from public.group_members l)::text || "
                           "(select coalesce(json_agg(i.email order by i.email), '[]') from public.org_invites i)::text as t");
    }

    fs::path vaultPath() const { return app->session->vaultPath(); }
    std::vector<data::AuditEntry> reopenedAudit() const
    {
        app->session->vault()->flush();
        const auto store = vault::VaultStore::open(
            vaultPath(), security::KeyVault::derive("ann@example.test", VaultPassword, security::KdfParams::current).vaultKey);
        EXPECT_TRUE(store);
        return store ? store->data()->audit : std::vector<data::AuditEntry>{};
    }
    std::vector<fs::path> leftoverFolders() const
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(platform::Paths::privateTemp()))
            if (entry.path().filename().string().rfind("ostrel-newuser-", 0) == 0)
                out.push_back(entry.path());
        return out;
    }

    testsupport::Backend backend;
    testsupport::TempDir config;
    testsupport::TempDir folders;
    std::shared_ptr<AppState> app;
    std::function<void()> finishSignIn;
    std::string org;
    Actor owner;
};

std::string outcome(const std::function<void()>& call)
{
    try {
        call();
        return "done";
    } catch (...) {
        return PeopleService::explain(std::current_exception());
    }
}

} // namespace

TEST_F(People, EachRoleMayDoWhatTheBackendAllows)
{
    const Actor admin = member("bob@example.test", "admin");
    const Actor operatorRole = member("carol@example.test", "operator");
    const Actor reader = member("dan@example.test", "readonly");
    const Actor outsider = member("eve@example.test", "owner", true);
    const Actor tom = member("tom@example.test", "operator");
    const std::string eveOrg = outsider.session->org()->id.description();
    const std::string foreignRole = JSONValue::parse(backend.sql(
        "insert into public.org_roles (org_id, name, base) values (%s, 'Theirs', 'operator') returning id",
        jsonList({eveOrg}))).arrayValue()->front().find("id")->stringValue().value();

    data::OrgMember tomRow{*Guid::parse(org), tom.id, "operator", std::nullopt, false};
    const auto group = [&] {
        const auto rows = owner.service->load().groups;
        return rows.empty() ? data::GroupRow{} : rows.front();
    };
    // The state every attempt starts from: Tom an operator, one group, nothing else.
    const auto reset = [&] {
        backend.sql("delete from public.org_invites; delete from public.group_members; "
                    "delete from public.groups where org_id = %s; delete from public.org_roles where org_id = %s; "
                    "insert into public.groups (org_id, name) values (%s, 'Ops'); "
                    "insert into public.org_members (org_id, user_id, role) values (%s, %s, 'operator') "
                    "on conflict (org_id, user_id) do update set role = 'operator', custom_role_id = null, "
                    "suspended = false",
                    jsonList({org, org, org, org, tom.id.description()}));
    };
    const auto annRow = [&] { return data::OrgMember{*Guid::parse(org), owner.id, "owner", std::nullopt, false}; };
    const data::RoleRow theirs{*Guid::parse(foreignRole), *Guid::parse(eveOrg), "Theirs", "operator", {}};

    enum Expect { Allowed, Refused, Skip };
    struct Case {
        std::string what;
        std::function<void(PeopleService&)> call;
        Expect owner, admin, operatorRole, reader, outsider;
    };
    const std::vector<Case> cases = {
        {"change a role", [&](PeopleService& s) { s.changeRole(tomRow, "readonly", {}, "tom"); },
         Allowed, Allowed, Refused, Refused, Refused},
        {"give the owner role", [&](PeopleService& s) { s.changeRole(tomRow, "owner", {}, "tom"); },
         Allowed, Refused, Refused, Refused, Refused},
        {"give another organisation's role", [&](PeopleService& s) { s.changeRole(tomRow, "custom:" + foreignRole, {theirs}, "tom"); },
         Refused, Refused, Refused, Refused, Refused},
        {"change one's own role", [&](PeopleService& s) { s.changeRole(annRow(), "admin", {}, "ann"); },
         Refused, Refused, Refused, Refused, Refused},
        {"suspend", [&](PeopleService& s) { s.setSuspended(tom.id, true, "Tom"); },
         Allowed, Allowed, Refused, Refused, Refused},
        {"suspend the owner", [&](PeopleService& s) { s.setSuspended(owner.id, true, "Ann"); },
         Skip, Refused, Refused, Refused, Refused},
        {"remove", [&](PeopleService& s) { s.remove(tomRow, "tom"); },
         Allowed, Allowed, Refused, Refused, Refused},
        {"remove the owner", [&](PeopleService& s) { s.remove(annRow(), "ann"); },
         Skip, Refused, Refused, Refused, Refused},
        {"make a custom role", [&](PeopleService& s) { s.createRole("Leads", "operator", {"connect"}); },
         Allowed, Allowed, Refused, Refused, Skip},
        {"make an owner-based role", [&](PeopleService& s) { s.createRole("Co-owners", "owner", {}); },
         Allowed, Refused, Refused, Refused, Skip},
        {"invite", [&](PeopleService& s) { s.invite("new@example.test", "operator"); },
         Allowed, Allowed, Refused, Refused, Skip},
        {"make a group", [&](PeopleService& s) { s.createGroup("Dev"); }, Allowed, Allowed, Refused, Refused, Skip},
        {"delete a group", [&](PeopleService& s) { s.deleteGroup(group()); }, Allowed, Allowed, Refused, Refused, Refused},
        {"add to a group", [&](PeopleService& s) { s.setGroupMember(group(), tom.id, true); },
         Allowed, Allowed, Refused, Refused, Refused},
    };
    const std::vector<std::pair<std::string, const Actor*>> actors = {
        {"owner", &owner}, {"admin", &admin}, {"operator", &operatorRole}, {"readonly", &reader}, {"outsider", &outsider}};
    for (const auto& c : cases) {
        const Expect expected[] = {c.owner, c.admin, c.operatorRole, c.reader, c.outsider};
        for (size_t i = 0; i < actors.size(); ++i) {
            if (expected[i] == Skip)
                continue;
            reset();
            const std::string before = tables();
            const std::string result = outcome([&] { c.call(*actors[i].second->service); });
            const std::string after = tables();
            SCOPED_TRACE(c.what + " as " + actors[i].first);
            if (expected[i] == Allowed) {
                EXPECT_EQ(result, "done");
                EXPECT_NE(before, after);
            } else {
                EXPECT_EQ(result, PeopleService::refusalText);
                EXPECT_EQ(before, after);
            }
        }
    }

    // What only an owner or admin reads: invitations; and nobody suspends themselves.
    reset();
    owner.service->invite("new@example.test", "readonly");
    EXPECT_EQ(admin.service->load().invites.size(), 1u);
    const auto seen = operatorRole.service->load();
    EXPECT_TRUE(seen.invites.empty());
    EXPECT_EQ(seen.members.size(), 5u);
    EXPECT_TRUE(JSONValue::parse(backend.sql("select * from public.org_invites")).arrayValue()->size() == 1);
    // An address that already has as many invitations from organisations it doesn't know as it
    // takes: the inviter is told why. The address has an account that could take them (those
    // to an address with none are not what the bound counts).
    backend.createUser("full@example.test", "correct horse battery staple");
    backend.sql("update public.backend_settings set invites_per_address = 1");
    outsider.service->invite("full@example.test", "operator");
    EXPECT_EQ(outcome([&] { owner.service->invite("full@example.test", "operator"); }),
              "This address already has as many invitations waiting from organisations it doesn't know as it takes. "
              "It can be invited once the person has answered some.");
    backend.sql("update public.backend_settings set invites_per_address = 50");
    EXPECT_EQ(outcome([&] { admin.service->setSuspended(admin.id, false, "Bob"); }), "You can't suspend yourself.");
    EXPECT_EQ(outcome([&] { operatorRole.service->createUser({"x@example.test", "X", "pw", "operator", {}}, {}); }),
              PeopleService::refusalText);
    EXPECT_EQ(outcome([&] { admin.service->createUser({"x@example.test", "X", "pw", "owner", {}}, {}); }),
              PeopleService::refusalText);
    try {
        admin.service->createUser({"x@example.test", "X", "pw", "owner", {}}, {});
    } catch (const data::SupabaseError& e) {
        EXPECT_EQ(e.message(), "Only an owner can create another owner.");
    }
}

TEST_F(People, CreateUserMakesAnAccountThatMustChangeItsPassword)
{
    owner.service->createGroup("Ops");
    const auto snapshot = owner.service->load();
    ASSERT_EQ(snapshot.groups.size(), 1u);
    const std::string ownToken = app->session->db()->accessToken();
    const std::string temporary = TemporaryPassword::generate(20);
    const Guid nina = owner.service->createUser({"  Nina@Example.TEST\t", "Nina", temporary, "role:operator",
                                                 {snapshot.groups.front().id}}, {});

    // The administrator's own session is untouched; the temporary folder is gone.
    EXPECT_EQ(app->session->userId(), owner.id);
    EXPECT_EQ(app->session->db()->accessToken(), ownToken);
    EXPECT_TRUE(leftoverFolders().empty());
    const auto rows = JSONValue::parse(backend.sql(
        "select role, added_by::text, (select count(*) from public.group_members g where g.user_id = m.user_id) as groups "
        "from public.org_members m where user_id = %s", jsonList({nina.description()})));
    ASSERT_EQ(rows.arrayValue()->size(), 1u);
    EXPECT_EQ(rows.arrayValue()->front().text(),
              R"({"role":"operator","added_by":")" + owner.id.description() + R"(","groups":1})");
    // Signed out: no session of the new account is left open.
    EXPECT_EQ(backend.sql("select count(*) as n from auth.sessions where user_id = %s and ended_at is null",
                          jsonList({nina.description()})), R"([{"n": 0}])");

    // The new person signs in with the temporary password and is told to change it.
    AppSession newcomer(app->session->config(), nullptr, folders.path() / "nina", security::KeyVault::randomBytes(32));
    newcomer.signIn("nina@example.test", temporary);
    EXPECT_TRUE(newcomer.mustChangePassword());

    // Refusals of sign-up: the address is taken; the project wants e-mails confirmed.
    EXPECT_EQ(outcome([&] { owner.service->createUser({"nina@example.test", "N", temporary, "operator", {}}, {}); }),
              "That email already has a Ostrel account. Use Invite instead: they keep their own password.");
    backend.setAutoConfirm(false);
    EXPECT_EQ(outcome([&] { owner.service->createUser({"omar@example.test", "O", temporary, "operator", {}}, {}); }),
              "This project asks people to confirm their email, so an account can't be made without it. "
              "Use Invite instead.");
    backend.setAutoConfirm(true);
    EXPECT_TRUE(leftoverFolders().empty());

    // A step after sign-up fails (a group that does not exist): the account stays without its
    // group, but its session is signed out and the folder removed all the same.
    EXPECT_NE(outcome([&] {
                  owner.service->createUser({"pia@example.test", "Pia", temporary, "readonly", {Guid::random()}}, {});
              }),
              "done");
    EXPECT_TRUE(leftoverFolders().empty());
    EXPECT_EQ(backend.sql("select count(*) as n from auth.sessions s join auth.users u on u.id = s.user_id "
                          "where u.email = 'pia@example.test' and s.ended_at is null"),
              R"([{"n": 0}])");

    // The audit entries are in the vault the next opening reads.
    std::vector<std::string> events;
    for (const auto& entry : reopenedAudit())
        if (entry.kind == "admin")
            events.push_back(entry.event + " " + entry.target.value_or(""));
    // Pia's failed creation wrote none.
    EXPECT_EQ(events, (std::vector<std::string>{"group.create Ops", "member.create nina@example.test"}));
}

TEST_F(People, ABatchWhoseMiddleChangeIsRefusedKeepsOnlyThatOne)
{
    const Actor tom = member("tom@example.test", "operator");
    const Actor admin = member("bob@example.test", "admin");
    PendingChanges pending;
    const data::OrgMember tomRow{*Guid::parse(org), tom.id, "operator", std::nullopt, false};
    const data::OrgMember annRow{*Guid::parse(org), owner.id, "owner", std::nullopt, false};
    const auto service = admin.service;
    pending.set("role:tom", "Tom becomes Read-only", {}, [=] { service->changeRole(tomRow, "readonly", {}, "tom"); });
    pending.set("role:ann", "Ann becomes Admin", {}, [=] { service->changeRole(annRow, "admin", {}, "ann"); });
    pending.set("group:new", "New group Dev", {}, [=] { service->createGroup("Dev"); });
    bool done = false;
    std::vector<PendingChanges::Failure> failures;
    pending.applyAll(PeopleService::explain, [&](std::vector<PendingChanges::Failure> result) {
        failures = std::move(result);
        done = true;
    });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return done; }, std::chrono::seconds(30)));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].change.key, "role:ann");
    EXPECT_EQ(failures[0].text, PeopleService::refusalText);
    ASSERT_EQ(pending.count(), 1u);
    const auto snapshot = owner.service->load();
    EXPECT_EQ(snapshot.groups.size(), 1u);
    for (const auto& row : snapshot.members) {
        if (row.userId == tom.id) {
            EXPECT_EQ(row.role, "readonly");
        }
    }
    EXPECT_EQ(snapshot.name(tom.id), "tom");
    EXPECT_EQ(snapshot.name(Guid::random()), "Unknown");
}

TEST(PeopleValues, RolesPasswordsAndExplanations)
{
    EXPECT_EQ(PeopleService::roleLabel("readonly"), "Read-only");
    EXPECT_EQ(PeopleService::roleLabel("chief"), "chief");
    EXPECT_EQ(TemporaryPassword::generate(0), "");
    const std::string password = TemporaryPassword::generate(20);
    EXPECT_EQ(password.size(), 20u);
    EXPECT_EQ(password.find_first_not_of(TemporaryPassword::alphabet), std::string::npos);
    EXPECT_EQ(TemporaryPassword::alphabet.size(), 55u);
    EXPECT_THROW(TemporaryPassword::generate(-1), std::invalid_argument);

    // A cancellation is explained but not logged; other failures are.
    const fs::path log = platform::Paths::logsFolder() / "errors.log";
    PeopleService::explain(std::make_exception_ptr(CancelledError("The operation was cancelled.")));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(PeopleService::explain(std::make_exception_ptr(data::SupabaseError("denied", 403))),
              PeopleService::refusalText);
    EXPECT_EQ(PeopleService::explain(std::make_exception_ptr(data::SupabaseError("Gone.", 404))), "Gone.");
    EXPECT_TRUE(fs::exists(log));
}

// An organisation of hundreds: every member is read (their ids do not all go into one address,
// which the server refuses past a few kilobytes), and a name of megabytes arrives bounded.
TEST_F(People, ALargeOrganisationReadsWholeWithItsNamesBounded)
{
    backend.sql("with made as (insert into auth.users (email) select 'u' || n || '@example.test' from "
                "generate_series(1, 260) n returning id) insert into public.org_members (org_id, user_id, role) "
                "select %s, id, 'operator' from made",
                jsonList({org}));
    // Cut by the backend when written; a row from before that rule arrives whole and is cut here.
    backend.sql("update public.profiles set display_name = repeat('\u00e9', 4000000) where email = 'u7@example.test'");
    EXPECT_EQ(backend.sql("select length(display_name) as n from public.profiles where email = 'u7@example.test'"),
              R"([{"n": 200}])");
    backend.sql("alter table public.profiles disable trigger bound_display_name");
    // Two-byte characters where the bound falls, then a megabyte and a half.
    backend.sql("update public.profiles set display_name = repeat('x', 511) || repeat('\u00e9', 10) || "
                "repeat('x', 1500000) where email = 'u8@example.test'");
    backend.sql("insert into public.groups (org_id, name) select %s, 'Group ' || n from generate_series(1, 200) n",
                jsonList({org}));
    const auto snapshot = owner.service->load();
    backend.sql("alter table public.profiles enable trigger bound_display_name");
    EXPECT_EQ(snapshot.members.size(), 261u);
    EXPECT_EQ(snapshot.profiles.size(), 261u);
    EXPECT_EQ(snapshot.groups.size(), 200u);
    size_t longest = 0;
    std::string named;
    for (const auto& [id, profile] : snapshot.profiles) {
        longest = std::max(longest, profile.displayName.size());
        if (profile.email == "u8@example.test")
            named = profile.displayName;
    }
    EXPECT_LE(longest, 512u);
    EXPECT_EQ(named, std::string(511, 'x'));   // cut before the character the bound falls in
}
