#include "WorkspaceFixture.h"

#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Text.h"

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
using data::Timestamp;

namespace {

template <class F> std::string failure(F&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

data::Org orgNamed(const char* name)
{
    return data::Org{Guid::random(), name, Guid::random(), Timestamp::now()};
}

} // namespace

TEST(Workspace, WithoutAnOpenVaultReadsAreEmptyAndEveryChangeIsRefused)
{
    VaultHome home(std::nullopt, "owner", false);
    ASSERT_EQ(home.session->vault(), nullptr);
    Workspace& ws = *home.ws;
    EXPECT_TRUE(ws.clients().empty());
    EXPECT_EQ(ws.setting("audit.filters"), std::nullopt);
    EXPECT_TRUE(ws.history(10).empty());
    EXPECT_EQ(ws.checkHostKey("h", 22, "ssh-ed25519", "F1").verdict, HostKeyVerdict::Unknown);
    data::ClientRow row;
    row.credentialId = Guid::random();
    EXPECT_EQ(ws.client(row.id), std::nullopt);
    EXPECT_EQ(ws.secret(row, core::SecretRead::Recorded), std::nullopt);
    EXPECT_FALSE(ws.canUse(data::AccountRow{.credentialId = Guid::random()}));

    const std::pair<const char*, std::function<void()>> changes[] = {
        {"saveSnippet", [&] { ws.saveSnippet(std::nullopt, "n", "b", "d"); }},
        {"deleteSnippet", [&] { ws.deleteSnippet(Guid::random()); }},
        {"addFolder", [&] { ws.addFolder("f", std::nullopt); }},
        {"pin", [&] { ws.pin("client", std::nullopt, "l", std::nullopt, std::nullopt, std::nullopt); }},
        {"unpin", [&] { ws.unpin(Guid::random()); }},
        {"setSetting", [&] { ws.setSetting("a", "b"); }},
        {"trustHostKey", [&] { ws.trustHostKey("h", 22, "ssh-ed25519", "F"); }},
        {"saveClient", [&] { ws.saveClient(ClientDraft{.name = "c", .protocolName = "ssh"}); }},
        {"deleteClient", [&] { ws.deleteClient(row); }},
        {"updateClientOptions", [&] { ws.updateClientOptions(Guid::random(), {}); }},
        {"saveAccount", [&] { ws.saveAccount(AccountDraft{.label = "a"}); }},
        {"deleteAccount", [&] { ws.deleteAccount(data::AccountRow{}); }},
        {"importHosts", [&] { ws.importHosts({transfer::HostEntry{.name = "x"}}); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure(change), "The vault isn't open.");
    }
    // The quiet writers do nothing and raise nothing.
    ws.addHistory(std::nullopt, "ls", 0);
    ws.audit("session", "session.connect", "t", std::nullopt);
    EXPECT_TRUE(ws.auditEntries().empty());
    EXPECT_EQ(home.notified, 0);
}

TEST(Workspace, WithoutATeamNothingIsSharedOrRefused)
{
    const std::pair<const char*, bool> roles[] = {{"owner", true}, {"admin", true}, {"Owner", false},
                                                  {"ADMIN", false}, {"member", false}, {"", false}};
    for (const auto& [role, admin] : roles) {
        SCOPED_TRACE(role);
        VaultHome home(std::nullopt, role);
        EXPECT_EQ(home.ws->isAdmin(), admin);
        const Guid id = Guid::random();
        EXPECT_FALSE(home.ws->isTeamShared("snippet", id));
        EXPECT_FALSE(home.ws->showsSharingId("snippet", id));
        EXPECT_TRUE(home.ws->teamAllows("snippet", id, "delete"));
    }
}

TEST(Workspace, SharedItemsNeedTheOrganisationsRight)
{
    VaultHome home(orgNamed("Acme"), "member");
    Workspace& ws = *home.ws;
    auto team = std::make_shared<TeamDouble>();
    ws.team = team;

    ws.saveSnippet(std::nullopt, "shared one", "uptime", "");
    ws.saveSnippet(std::nullopt, "granted one", "df -h", "");
    ws.saveSnippet(std::nullopt, "own", "ls", "");
    const auto snippets = ws.snippets();
    const Guid shared = snippets[0].id, granted = snippets[1].id, own = snippets[2].id;
    ws.setTeamRegistry(team->org, JSONValue::obj({{"Snippets", JSONValue(JSONValue::Array{shared.description()})},
                                                  {"Clients", JSONValue(JSONValue::Array{})}})
                                      .text());
    team->granted.insert({"snippet", granted});
    team->granted.insert({"client", own});   // a grant of another kind shares nothing here

    EXPECT_TRUE(ws.isTeamShared("snippet", shared));
    EXPECT_TRUE(ws.isTeamShared("snippet", granted));
    EXPECT_FALSE(ws.isTeamShared("snippet", own));
    EXPECT_TRUE(ws.isTeamShared("client", own));
    EXPECT_FALSE(ws.teamAllows("snippet", shared, "edit"));
    EXPECT_TRUE(ws.teamAllows("snippet", own, "edit"));

    // The sharing identity shows to members only: to an administrator always, else for
    // shared items.
    EXPECT_TRUE(ws.showsSharingId("snippet", shared));
    EXPECT_FALSE(ws.showsSharingId("snippet", own));
    team->member = false;
    EXPECT_FALSE(ws.showsSharingId("snippet", shared));
    team->member = true;

    const int before = home.notified;
    const auto fileBefore = home.reopened()->snippets;
    struct Case { const char* name; bool readOnly; std::function<void()> change; std::string message; };
    const std::string readOnlyText = "Your role in this organisation is read-only, so you can't change shared items.";
    const std::string noRightText = "Your organisation hasn't given you the right to change this shared item.";
    const Case cases[] = {
        {"edit under read-only", true, [&] { ws.saveSnippet(shared, "x", "x", ""); }, readOnlyText},
        {"edit of a granted item", false, [&] { ws.saveSnippet(granted, "x", "x", ""); }, noRightText},
        {"delete", false, [&] { ws.deleteSnippet(shared); }, noRightText},
        {"client options", false,
         [&] { ws.updateClientOptions(own, data::ClientOptions{.auth = "key"}); }, noRightText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        team->readOnly = c.readOnly;
        try {
            c.change();
            ADD_FAILURE() << "not refused";
        } catch (const data::SupabaseError& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.status(), 403);
            EXPECT_EQ(e.code(), "42501");
        }
    }
    EXPECT_EQ(home.notified, before);
    EXPECT_EQ(home.reopened()->snippets, fileBefore);

    // A new item is never refused; a right the organisation gives lets the change through.
    team->readOnly = true;
    ws.saveSnippet(std::nullopt, "new", "w", "");
    team->allowed.insert({"snippet", shared, "edit"});
    ws.saveSnippet(shared, "renamed", "uptime -p", "");
    const auto saved = home.reopened()->snippets;
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[0].name, "renamed");
    EXPECT_EQ(saved[3].name, "new");
}

TEST(Workspace, TheTeamRegistryKeyIsKeptForTheTeamFeature)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const Guid org = Guid::random();
    const std::string key = TeamVaultScope::settingKey(org);
    EXPECT_EQ(key, "team.shared." + org.compact());
    EXPECT_THROW(ws.setSetting(key, "{}"), Workspace::ReservedSetting);
    EXPECT_THROW(ws.setSetting("team.shared.", std::nullopt), Workspace::ReservedSetting);
    EXPECT_EQ(home.notified, 0);

    ws.setTeamRegistry(org, "{\"Folders\":[]}");
    ws.setSetting("team.sharedx", "1");   // only the dotted prefix is kept
    ws.setSetting("audit.filters", "[]");
    EXPECT_EQ(home.reopened()->settings.at(key), "{\"Folders\":[]}");
    ws.setSetting("audit.filters", std::nullopt);
    EXPECT_EQ(ws.setting("audit.filters"), std::nullopt);
    const auto file = home.reopened()->settings;
    EXPECT_EQ(file.count("audit.filters"), 0u);
    EXPECT_EQ(file.at("team.sharedx"), "1");
    EXPECT_EQ(home.notified, 4);

    // The registry's reader: bad JSON and missing members give nothing.
    const std::map<std::string, std::string> settings{{key, "not json"}};
    EXPECT_TRUE(TeamVaultScope::read(settings, org).snippets.empty());
    EXPECT_TRUE(TeamVaultScope::read({}, org).folders.empty());
}

TEST(Workspace, ListenersRunInOrderAndOnlyForChanges)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    std::vector<std::string> calls;
    ws.changed = [&] { calls.push_back("owner"); };
    ws.onChange([&] {
        calls.push_back("first");
        ws.onChange([&] { calls.push_back("late"); });
    });
    ws.onChange([&] { calls.push_back("second"); });

    ws.addFolder("Servers", std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"owner", "first", "second"}));
    calls.clear();
    ws.addHistory(std::nullopt, "ls", 0);
    ws.audit("session", "session.connect", "web", std::nullopt);
    EXPECT_TRUE(calls.empty());
    ws.announce();
    EXPECT_EQ(calls, (std::vector<std::string>{"owner", "first", "second", "late"}));
}

TEST(Workspace, AFailedSaveLeavesNothingBehind)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    ws.saveSnippet(std::nullopt, "kept", "ls", "");
    const auto before = home.live().snippets;
    const auto stampsBefore = home.live().stamps;
    const size_t auditBefore = home.live().audit.size();
    const int notifiedBefore = home.notified;
    {
        UnwritableFolder readOnly(home.path);
        EXPECT_ANY_THROW(ws.saveSnippet(std::nullopt, "lost", "rm", ""));
        EXPECT_ANY_THROW(ws.saveClient(ClientDraft{.name = "web", .protocolName = "ssh",
                                                   .newSecret = ClientSecret{.password = "pw"}}));
        EXPECT_ANY_THROW(ws.trustHostKey("h", 22, "ssh-ed25519", "F1"));
        EXPECT_EQ(ws.snippets(), before);
        EXPECT_TRUE(ws.clients().empty());
        EXPECT_TRUE(home.live().secrets.empty());
        EXPECT_TRUE(home.live().knownHosts.empty());
        EXPECT_EQ(home.live().stamps, stampsBefore);
        EXPECT_EQ(home.live().audit.size(), auditBefore);
        EXPECT_EQ(home.notified, notifiedBefore);
    }
    // A retry once the folder is writable again saves one client, not two.
    ws.saveClient(ClientDraft{.name = "web", .protocolName = "ssh"});
    const auto file = home.flushedAndReopened();
    EXPECT_EQ(file->clients.size(), 1u);
    EXPECT_EQ(file->snippets, before);
    EXPECT_EQ(events(file->audit), (std::vector<std::string>{"client.create"}));
    EXPECT_EQ(vault::AuditLog::verify(file->audit).brokenSeq, std::nullopt);
}

TEST(Workspace, AuditEntriesChainAndCarryTheSessionsIdentity)
{
    const data::Org org = orgNamed("Acme");
    for (const bool inOrg : {false, true}) {
        SCOPED_TRACE(inOrg ? "in an organisation" : "alone");
        VaultHome home(inOrg ? std::optional(org) : std::nullopt);
        Workspace& ws = *home.ws;
        ws.audit("session", "session.connect", "web", JSONValue::obj({{"cols", JSONValue(80)}}));
        const data::ClientRow client =
            ws.saveClient(ClientDraft{.name = "web", .protocolName = "ssh", .newSecret = ClientSecret{.password = "pw"}});
        ws.secret(client, core::SecretRead::Recorded);
        ws.secret(client, core::SecretRead::Unrecorded);
        ws.trustHostKey("web.example", 2222, "ssh-ed25519", "AAAA");
        const data::AccountRow account = ws.saveAccount(AccountDraft{.service = "github", .label = "work", .host = ""});
        ws.deleteAccount(account);
        ws.deleteClient(client);

        const auto entries = home.flushedAndReopened()->audit;
        EXPECT_EQ(events(entries), (std::vector<std::string>{"session.connect", "client.create", "credential.use",
                                                             "hostkey.trust", "account.create", "account.delete",
                                                             "client.delete"}));
        EXPECT_EQ(entries[0].seq, 1);
        EXPECT_EQ(entries[0].prev, "genesis");
        EXPECT_EQ(entries[1].prev, entries[0].hash);
        EXPECT_EQ(vault::AuditLog::verify(entries), (vault::AuditVerification{7, std::nullopt}));
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.orgId, inOrg ? org.id : Guid::empty);
            EXPECT_EQ(entry.actor, home.profile.userId);
            EXPECT_EQ(entry.device, "test-computer");
        }
        EXPECT_EQ(entries[1].kind, "admin");
        EXPECT_EQ(entries[1].target, "web");
        EXPECT_EQ(entries[2].kind, "credential");
        EXPECT_EQ(entries[3].kind, "session");
        EXPECT_EQ(entries[3].target, "web.example:2222");
        EXPECT_EQ(entries[3].detail->text(), "{\"key_type\":\"ssh-ed25519\",\"fingerprint\":\"AAAA\"}");
        EXPECT_EQ(entries[4].detail->text(), "{\"host\":\"\"}");
        EXPECT_EQ(entries[5].detail, std::nullopt);
    }
}

TEST(Workspace, VaultTransfersKeptBySessionAreWrittenOnce)
{
    VaultHome home;
    const auto at = std::chrono::system_clock::now();
    home.session->keepTransferAudit({"destination", "completed", "laptop", "192.0.2.7", at, 0});
    home.session->keepTransferAudit({"destination", "failed", "desk", "192.0.2.8", at, 12});
    home.ws->writeSessionAudit();
    home.ws->writeSessionAudit();
    home.ws->transferAudit({"origin", "declined", "phone", "192.0.2.9", at, 3});
    EXPECT_TRUE(home.session->pendingTransferAudit().empty());
    EXPECT_EQ((pairing::TransferAudit{"destination", "completed", "laptop", "192.0.2.7", at, 1}).text(),
              "Vault copy completed: from computer \"laptop\" at 192.0.2.7, 1 items");
    EXPECT_EQ((pairing::TransferAudit{"origin", "refused", "", "192.0.2.7", at, 0}).text(),
              "Vault copy refused: computer \"\" at 192.0.2.7, 0 items");
    EXPECT_EQ(home.notified, 0);

    const auto entries = home.flushedAndReopened()->audit;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].target, "laptop");
    EXPECT_EQ(entries[0].kind, "vault");
    EXPECT_EQ(entries[0].event, "vault.transfer");
    EXPECT_EQ(entries[0].detail->text(),
              "{\"role\":\"destination\",\"outcome\":\"completed\",\"peerAddr\":\"192.0.2.7\",\"items\":0}");
    EXPECT_EQ(entries[1].target, "desk");
    EXPECT_EQ(entries[2].detail->text(),
              "{\"role\":\"origin\",\"outcome\":\"declined\",\"peerAddr\":\"192.0.2.9\",\"items\":3}");
    EXPECT_EQ(vault::AuditLog::verify(entries).brokenSeq, std::nullopt);
}

TEST(Workspace, FoldersFavouritesAndSnippets)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const Guid nowhere = Guid::random();
    const data::Folder first = ws.addFolder(" Servers ", std::nullopt);
    const data::Folder second = ws.addFolder("", nowhere);
    EXPECT_EQ(first.sort, 0);
    EXPECT_EQ(first.name, " Servers ");
    EXPECT_EQ(second.sort, 1);
    EXPECT_EQ(second.parentId, nowhere);
    EXPECT_EQ(second.createdBy, home.profile.userId);

    const Guid ref = Guid::random();
    for (int i = 0; i < 3; ++i)
        ws.pin("client", ref, "web", std::nullopt, std::nullopt, std::nullopt);
    auto pins = ws.favorites();
    ASSERT_EQ(pins.size(), 3u);
    EXPECT_EQ(pins[1].sort, 1);
    EXPECT_EQ(pins[0].payload, JSONValue(data::JSONObject{}));
    ws.unpin(pins[1].id);
    ws.pin("snippet", std::nullopt, "s", "star", "#FF0000", JSONValue::obj({{"x", JSONValue(1)}}));
    const int beforeUnknown = home.notified;
    ws.unpin(Guid::random());
    EXPECT_EQ(home.notified, beforeUnknown + 1);

    // Snippets: an unknown id is not reused, an edit keeps its place and its author.
    const Guid unknown = Guid::random();
    ws.saveSnippet(unknown, "a", "ls", "");
    ws.saveSnippet(std::nullopt, "b", "df", "");
    auto snippets = ws.snippets();
    EXPECT_NE(snippets[0].id, unknown);
    home.live().snippets[0].shared = true;
    home.live().snippets[0].createdBy = Guid::random();
    const Guid author = home.live().snippets[0].createdBy;
    ws.saveSnippet(snippets[0].id, "a2", "ls -l", "long");
    ws.deleteSnippet(snippets[1].id);

    const auto file = home.reopened();
    ASSERT_EQ(file->folders.size(), 2u);
    EXPECT_EQ(file->folders[1], second);
    ASSERT_EQ(file->favorites.size(), 3u);
    EXPECT_EQ(file->favorites[2].sort, 2);   // beside the old sort 2
    EXPECT_EQ(file->favorites[1].sort, 2);
    EXPECT_EQ(file->favorites[2].payload.text(), "{\"x\":1}");
    ASSERT_EQ(file->snippets.size(), 1u);
    EXPECT_EQ(file->snippets[0].name, "a2");
    EXPECT_FALSE(file->snippets[0].shared);
    EXPECT_EQ(file->snippets[0].createdBy, author);
    // Stamps: one per live item, none for what was deleted or unpinned.
    EXPECT_EQ(file->stamps.count("snippet:" + snippets[1].id.description()), 0u);
    EXPECT_EQ(file->stamps.count("snippet:" + snippets[0].id.description()), 1u);
    EXPECT_EQ(file->stamps.count("favorite:" + pins[1].id.description()), 0u);
    EXPECT_EQ(file->stamps.count("favorite:" + pins[0].id.description()), 1u);
    EXPECT_EQ(file->stamps.count("folder:" + first.id.description()), 1u);
    EXPECT_EQ(file->stamps.size(), 2u + 3u + 1u);
    EXPECT_TRUE(file->audit.empty());
}

TEST(Workspace, HistoryTrimsCutsCapsAndSortsNewestFirst)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    ws.addHistory(std::nullopt, " \t\n ", 0);
    EXPECT_TRUE(home.live().history.empty());
    const Guid client = Guid::random();
    ws.addHistory(client, "  git status \n", 1);
    std::string longLine;
    for (int i = 0; i < 2500; ++i)
        longLine += "e\u0301";   // one character, two code points
    ws.addHistory(std::nullopt, longLine, std::nullopt);

    const auto file = home.flushedAndReopened();
    ASSERT_EQ(file->history.size(), 2u);
    EXPECT_EQ(file->history[0].command, "git status");
    EXPECT_EQ(file->history[0].clientId, client);
    EXPECT_EQ(file->history[0].exitCode, 1);
    EXPECT_EQ(file->history[0].id, 1);
    EXPECT_EQ(platform::Text::graphemeCount(file->history[1].command), 2000u);
    EXPECT_EQ(file->history[1].id, 2);
    EXPECT_EQ(home.notified, 0);

    // The cap drops the oldest; ids stay and go on from the last.
    auto& rows = home.live().history;
    rows.clear();
    for (int64_t id = 1; id <= 10000; ++id)
        rows.push_back(data::HistoryRow{id, std::nullopt, "c", std::nullopt, Timestamp::now()});
    ws.addHistory(std::nullopt, "next", std::nullopt);
    ASSERT_EQ(rows.size(), 10000u);
    EXPECT_EQ(rows.front().id, 2);
    EXPECT_EQ(rows.back().id, 10001);

    const auto at = [](int hour, int minute) { return Timestamp::fromCivil(2025, 3, 1, hour, minute, 0, 0); };
    rows = {{1, std::nullopt, "ten", std::nullopt, at(10, 0)},
            {2, std::nullopt, "five past", std::nullopt, at(10, 5)},
            {3, std::nullopt, "nine", std::nullopt, at(9, 0)},
            {4, std::nullopt, "ten again", std::nullopt, at(10, 0)}};
    std::vector<std::string> order;
    for (const auto& row : ws.history(5))
        order.push_back(row.command);
    EXPECT_EQ(order, (std::vector<std::string>{"five past", "ten", "ten again", "nine"}));
    EXPECT_TRUE(ws.history(0).empty());
    EXPECT_EQ(ws.history(1).size(), 1u);
}

TEST(Workspace, KnownHostVerdictsAndTrust)
{
    const std::vector<data::KnownHostRow> rows{{Guid::random(), "h", 22, "ssh-ed25519", "F1"}};
    struct Case { const char* name; const char* host; int64_t port; const char* type; const char* fp; HostKeyCheck check; };
    const Case cases[] = {
        {"same key", "h", 22, "ssh-ed25519", "F1", {HostKeyVerdict::Trusted, std::nullopt}},
        {"other key", "h", 22, "ssh-ed25519", "F2", {HostKeyVerdict::Changed, "F1"}},
        {"other port", "h", 2222, "ssh-ed25519", "F1", {HostKeyVerdict::Unknown, std::nullopt}},
        // A host known under one type is no new host under another.
        {"other type", "h", 22, "ecdsa-sha2-nistp256", "E1", {HostKeyVerdict::Changed, "F1", "ssh-ed25519"}},
        {"host in capitals", "H", 22, "ssh-ed25519", "F1", {HostKeyVerdict::Trusted, std::nullopt}},
        {"changed, in capitals", "H", 22, "ssh-ed25519", "F2", {HostKeyVerdict::Changed, "F1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KnownHosts::check(rows, c.host, c.port, c.type, c.fp), c.check);
        EXPECT_EQ(KnownHosts::check({}, c.host, c.port, c.type, c.fp), HostKeyCheck{});
    }

    VaultHome home;
    Workspace& ws = *home.ws;
    ws.trustHostKey("h", 22, "ssh-ed25519", "F1");
    ws.trustHostKey("h", 22, "ecdsa-sha2-nistp256", "E1");
    ws.trustHostKey("h", 22, "ssh-ed25519", "F2");
    EXPECT_EQ(ws.checkHostKey("h", 22, "ssh-ed25519", "F2").verdict, HostKeyVerdict::Trusted);
    EXPECT_EQ(ws.checkHostKey("h", 22, "ssh-ed25519", "F1"), (HostKeyCheck{HostKeyVerdict::Changed, "F2"}));
    const auto file = home.reopened();
    ASSERT_EQ(file->knownHosts.size(), 2u);
    EXPECT_EQ(file->knownHosts[0].keyType, "ecdsa-sha2-nistp256");
    EXPECT_EQ(file->knownHosts[1].fingerprint, "F2");
    EXPECT_EQ(events(file->audit), (std::vector<std::string>(3, "hostkey.trust")));
    EXPECT_EQ(file->audit[0].target, "h:22");
    EXPECT_TRUE(file->stamps.empty());
    EXPECT_EQ(home.notified, 3);

    // Many keys at once, as an import trusts them: one edit, the same rule for each key, the
    // last of two for one host, port and type winning.
    ws.trustHostKeys({{"H", 22, "ssh-ed25519", "F3"},
                      {"other", 22, "ssh-ed25519", "F4"},
                      {"h", 2222, "ssh-ed25519", "F6"},
                      {"OTHER", 22, "ssh-ed25519", "F5"}});
    EXPECT_EQ(home.notified, 4);
    const auto after = home.reopened();
    std::vector<std::string> trusted;
    for (const auto& row : after->knownHosts)
        trusted.push_back(row.host + ":" + std::to_string(row.port) + " " + row.fingerprint);
    EXPECT_EQ(trusted, (std::vector<std::string>{"h:22 E1", "H:22 F3", "h:2222 F6", "OTHER:22 F5"}));
    EXPECT_EQ(events(after->audit), (std::vector<std::string>(7, "hostkey.trust")));
}
