#include "OstrelVault/AuditLog.h"
#include "OstrelVault/VaultBackup.h"

#include <gtest/gtest.h>

using namespace ostrel::data;
using namespace ostrel::vault;

namespace {

const Timestamp T0 = *Timestamp::parse("2024-03-01T10:00:00Z");

Timestamp at(int64_t ticks)
{
    return Timestamp(T0.utcTicks() + ticks, 0);
}

ClientRow client(const std::string& name, std::optional<std::string> host, std::optional<int64_t> port,
                 std::optional<std::string> user)
{
    ClientRow row;
    row.id = Guid::random();
    row.name = name;
    row.protocol = "ssh";
    row.host = std::move(host);
    row.port = port;
    row.username = std::move(user);
    return row;
}

std::string key(const char* kind, const Guid& id)
{
    return std::string(kind) + ":" + id.description();
}

void audit(VaultData& vault, const std::string& event, Timestamp when)
{
    vault.audit.push_back(AuditLog::next(vault.audit, Guid::empty, std::nullopt, "k", event, "t", std::nullopt,
                                         std::nullopt, when));
}

std::shared_ptr<VaultData> richVault()
{
    auto vault = std::make_shared<VaultData>();
    Folder folder;
    folder.id = Guid::random();
    vault->folders.push_back(folder);
    vault->stamps[key("folder", folder.id)] = at(5);
    auto c = client("web", "web.example", 22, "deploy");
    c.credentialId = Guid::random();
    vault->clients.push_back(c);
    vault->secrets[*c.credentialId] = "secret";
    vault->favorites.push_back(FavoriteRow{Guid::random()});
    vault->snippets.push_back(SnippetRow{Guid::random()});
    vault->accounts.push_back(AccountRow{Guid::random()});
    vault->history.push_back(HistoryRow{1, c.id, "ls", 0, at(1)});
    vault->knownHosts.push_back(KnownHostRow{Guid::random(), "web.example", 22, "ssh-ed25519", "A"});
    vault->aiUsage.push_back(UsageEntry{at(2), "p", "chat", "m", 1, 2, 0.5, "s"});
    vault->settings["theme"] = "dark";
    audit(*vault, "session.connect", at(3));
    return vault;
}

} // namespace

TEST(BackupMerge, AVaultMergedIntoItsCopyChangesNothing)
{
    auto open = richVault();
    auto copy = open->clone();
    const std::string before = open->toJson();
    const auto result = VaultBackup::merge(*open, *copy);
    EXPECT_EQ(result, (MergeResult{0, 0, 5}));
    EXPECT_EQ(open->toJson(), before);
}

TEST(BackupMerge, TheStrictlyNewerStampWins)
{
    struct Case {
        const char* name;
        std::optional<int64_t> mine;
        std::optional<int64_t> theirs;
        bool replaced;
    };
    const Case cases[] = {
        {"backup one tick newer", 10, 11, true},
        {"equal stamps", 10, 10, false},
        {"neither stamped", std::nullopt, std::nullopt, false},
        {"open vault newer", 11, 10, false},
        {"only the backup stamped", std::nullopt, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultData open, backup;
        Folder folder;
        folder.id = Guid::random();
        folder.name = "mine";
        open.folders.push_back(folder);
        folder.name = "theirs";
        backup.folders.push_back(folder);
        const auto k = key("folder", folder.id);
        if (c.mine)
            open.stamps[k] = at(*c.mine);
        if (c.theirs)
            backup.stamps[k] = at(*c.theirs);
        const auto result = VaultBackup::merge(open, backup);
        EXPECT_EQ(open.folders.at(0).name, c.replaced ? "theirs" : "mine");
        EXPECT_EQ(result, c.replaced ? (MergeResult{0, 1, 0}) : (MergeResult{0, 0, 1}));
        if (c.replaced)
            EXPECT_EQ(open.stamps.at(k), at(*c.theirs));
        else
            EXPECT_EQ(open.stamps.count(k), c.mine ? 1u : 0u);
    }
}

TEST(BackupMerge, EquivalentClientsAreNotAddedTwice)
{
    struct Case {
        const char* name;
        ClientRow theirs;
        bool added;
    };
    const Case cases[] = {
        {"same but letter case", client("WEB", "Web.Example", 22, "deploy"), false},
        {"other port", client("web", "web.example", 2222, "deploy"), true},
        {"no user name", client("web", "web.example", 22, std::nullopt), true},
        {"user name in other case", client("web", "web.example", 22, "Deploy"), true},
        {"no host on one side", client("web", std::nullopt, 22, "deploy"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultData open, backup;
        open.clients.push_back(client("web", "web.example", 22, "deploy"));
        backup.clients.push_back(c.theirs);
        backup.clients.push_back(c.theirs);   // a second copy with its own id matches the first one taken
        backup.clients.back().id = Guid::random();
        const auto result = VaultBackup::merge(open, backup);
        EXPECT_EQ(open.clients.size(), c.added ? 2u : 1u);
        EXPECT_EQ(result, c.added ? (MergeResult{1, 0, 1}) : (MergeResult{0, 0, 2}));
    }
}

TEST(BackupMerge, TakenItemsBringTheirSecretsAndStamps)
{
    VaultData open, backup;
    auto kept = client("kept", "a", 22, "u");
    kept.credentialId = Guid::random();
    open.clients.push_back(kept);
    open.secrets[*kept.credentialId] = "mine";
    open.stamps[key("client", kept.id)] = at(9);
    backup.clients.push_back(kept);
    backup.secrets[*kept.credentialId] = "theirs";
    backup.stamps[key("client", kept.id)] = at(5);

    auto fresh = client("fresh", "b", 22, "u");
    fresh.credentialId = Guid::random();
    backup.clients.push_back(fresh);
    backup.secrets[*fresh.credentialId] = "fresh secret";
    AccountRow account{Guid::random()};
    account.credentialId = Guid::random();
    backup.accounts.push_back(account);
    backup.secrets[*account.credentialId] = "token";
    backup.secrets[Guid::random()] = "named by nothing";

    const auto result = VaultBackup::merge(open, backup);
    EXPECT_EQ(result, (MergeResult{2, 0, 1}));
    EXPECT_EQ(open.secrets.at(*kept.credentialId), "mine");
    EXPECT_EQ(open.secrets.at(*fresh.credentialId), "fresh secret");
    EXPECT_EQ(open.secrets.at(*account.credentialId), "token");
    EXPECT_EQ(open.secrets.size(), 3u);
    // An added item without a stamp gets an explicit zero one.
    EXPECT_EQ(open.stamps.at(key("client", fresh.id)), Timestamp::minValue);
    EXPECT_EQ(open.stamps.at(key("account", account.id)), Timestamp::minValue);
    EXPECT_EQ(open.stamps.at(key("client", kept.id)), at(9));
}

TEST(BackupMerge, UnstampedListsMergeAsSets)
{
    VaultData open, backup;
    const Guid host = Guid::random();
    open.history.push_back(HistoryRow{10, host, "ls", 0, at(5)});
    open.history.push_back(HistoryRow{4, host, "pwd", 0, at(1)});
    backup.history.push_back(HistoryRow{1, host, "late", 0, at(30)});
    backup.history.push_back(HistoryRow{2, host, "ls", 1, at(5)});   // same time, command and host
    backup.history.push_back(HistoryRow{3, host, "early", 0, at(2)});
    backup.history.push_back(HistoryRow{4, std::nullopt, "early", 0, at(2)});
    backup.history.push_back(HistoryRow{5, host, "late", 0, at(30)});   // repeats a backup row

    open.knownHosts.push_back(KnownHostRow{Guid::random(), "h", 22, "ssh-ed25519", "OLD"});
    backup.knownHosts.push_back(KnownHostRow{Guid::random(), "h", 22, "ssh-ed25519", "NEW"});
    backup.knownHosts.push_back(KnownHostRow{Guid::random(), "h", 22, "rsa-sha2-512", "RSA"});
    open.aiUsage.push_back(UsageEntry{at(1), "a", "chat", "m", 1, 2, 0.1, "x"});
    backup.aiUsage.push_back(UsageEntry{at(1), "b", "other", "m", 1, 2, 9.0, "y"});
    backup.aiUsage.push_back(UsageEntry{at(1), "a", "chat", "m", 1, 3, 0.1, "x"});
    open.settings["shared"] = "mine";
    backup.settings["shared"] = "theirs";
    backup.settings["only.backup"] = "taken";
    backup.settings["backup.folder"] = "/elsewhere";

    VaultBackup::merge(open, backup);
    ASSERT_EQ(open.history.size(), 5u);
    EXPECT_EQ(open.history[0].id, 10);
    EXPECT_EQ(open.history[1].id, 4);
    EXPECT_EQ(open.history[2].command, "early");
    EXPECT_EQ(open.history[2].clientId, host);
    EXPECT_EQ(open.history[2].id, 11);
    EXPECT_EQ(open.history[3].clientId, std::nullopt);
    EXPECT_EQ(open.history[3].id, 12);
    EXPECT_EQ(open.history[4].command, "late");
    EXPECT_EQ(open.history[4].id, 13);

    ASSERT_EQ(open.knownHosts.size(), 2u);
    EXPECT_EQ(open.knownHosts[0].fingerprint, "OLD");
    EXPECT_EQ(open.knownHosts[1].keyType, "rsa-sha2-512");
    ASSERT_EQ(open.aiUsage.size(), 2u);
    EXPECT_EQ(open.aiUsage[1].tokensOut, 3);
    EXPECT_EQ(open.settings, (std::map<std::string, std::string>{{"shared", "mine"}, {"only.backup", "taken"}}));
}

TEST(BackupMerge, AuditGainsEntriesInTimeOrderAndOneIntactChain)
{
    VaultData open, backup;
    audit(open, "a", at(10));
    audit(open, "c", at(30));
    audit(backup, "a", at(10));         // already there
    audit(backup, "b", at(20));
    audit(backup, "same instant", at(30));

    VaultBackup::merge(open, backup);
    ASSERT_EQ(open.audit.size(), 4u);
    const char* events[] = {"a", "b", "c", "same instant"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(open.audit[i].event, events[i]);
        EXPECT_EQ(open.audit[i].seq, static_cast<int64_t>(i) + 1);
    }
    EXPECT_EQ(AuditLog::verify(open.audit, open.auditHead), (AuditVerification{4, std::nullopt}));
    EXPECT_EQ(open.auditHead, (AuditHead{4, open.audit.back().hash}));

    // Nothing new: the list stays exactly as it was, broken or not.
    open.audit[1].device = "changed";
    const auto before = open.audit;
    VaultBackup::merge(open, backup);
    EXPECT_EQ(open.audit, before);
}

// A merge re-chained every entry, so an altered log came out reading as intact.
TEST(BackupMerge, AuditEntriesThatDoNotVerifyAreNeverChainedAgain)
{
    VaultData open, backup;
    audit(open, "a", at(10));
    audit(open, "c", at(30));
    open.audit[0].kind = "tampered";
    const auto broken = open.audit;
    audit(backup, "b", at(20));
    audit(backup, "d", at(40));
    audit(backup, "after the break", at(50));
    backup.audit[1].target = "altered";

    VaultBackup::merge(open, backup);
    // The open log keeps its entries as they were and its break; of the backup only what
    // verifies (before its own break) follows them.
    ASSERT_EQ(open.audit.size(), 3u);
    EXPECT_TRUE(std::equal(broken.begin(), broken.end(), open.audit.begin()));
    EXPECT_EQ(open.audit[2].event, "b");
    EXPECT_EQ(open.audit[2].seq, 3);
    EXPECT_EQ(open.audit[2].prev, open.audit[1].hash);
    EXPECT_EQ(AuditLog::verify(open.audit).brokenSeq, 1);

    // An intact open log takes only the backup's entries before its break.
    VaultData intact;
    audit(intact, "a", at(10));
    VaultBackup::merge(intact, backup);
    ASSERT_EQ(intact.audit.size(), 2u);
    EXPECT_EQ(intact.audit[1].event, "b");
    EXPECT_EQ(AuditLog::verify(intact.audit, intact.auditHead), (AuditVerification{2, std::nullopt}));
}

// Re-chaining a log whose last entries were cut would make it read as whole again.
TEST(BackupMerge, AnOpenLogWhoseEndWasCutKeepsShowingTheCut)
{
    VaultData open, backup;
    audit(open, "a", at(10));
    audit(open, "b", at(20));
    audit(open, "c", at(30));
    open.auditHead = AuditHead{3, open.audit.back().hash};
    open.audit.pop_back();
    const auto kept = open.audit;
    audit(backup, "d", at(40));

    VaultBackup::merge(open, backup);
    ASSERT_EQ(open.audit.size(), 3u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), open.audit.begin()));
    EXPECT_EQ(open.audit[2].event, "d");
    // The head still names the cut entry "c", which "d" now stands in place of.
    EXPECT_EQ(AuditLog::verify(open.audit, open.auditHead), (AuditVerification{3, 3, std::nullopt}));
}

TEST(BackupMerge, CountsAddUpToTheBackupsStampedItems)
{
    auto open = richVault();
    auto backup = richVault();
    backup->folders.push_back(open->folders[0]);   // shared id: kept
    backup->stamps[key("folder", open->folders[0].id)] = at(6);   // newer: updated
    backup->clients.push_back(open->clients[0]);
    const auto result = VaultBackup::merge(*open, *backup);
    const int64_t total = static_cast<int64_t>(backup->folders.size() + backup->clients.size() + backup->favorites.size()
                                               + backup->snippets.size() + backup->accounts.size());
    EXPECT_EQ(result.added + result.updated + result.keptNewer, total);
    EXPECT_EQ(result.updated, 1);
}
