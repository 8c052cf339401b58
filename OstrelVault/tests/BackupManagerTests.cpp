#include "OstrelVault/BackupManager.h"

#include "OstrelPlatform/Files.h"
#include "OstrelSecurity/KeyVault.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ostrel;
using namespace ostrel::data;
using namespace ostrel::vault;
using security::KeyVault;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    testsupport::TempDir dir{"ostrel-backups"};
    Bytes key = KeyVault::randomBytes(32);
    std::shared_ptr<VaultStore> store;
    Timestamp now = *Timestamp::parse("2024-06-01T12:00:00Z");
    BackupManager manager;

    Fixture()
        : store(VaultStore::create(dir / "vault.ovault", std::make_shared<VaultData>(), key, KeyVault::newRecoveryKey())),
          manager(store, [this] { return now; })
    {
    }
    std::map<std::string, std::string>& settings() { return store->data()->settings; }
    std::map<std::string, std::string> settingsOnDisk() const
    {
        return VaultStore::open(dir / "vault.ovault", key)->data()->settings;
    }
    // An older backup in `folder`, to see whether a run prunes it.
    fs::path oldBackup(const fs::path& folder)
    {
        fs::create_directories(folder);
        const auto path = folder / "Ostrel-backup-20000101-000000.obackup";
        platform::Files::writeAtomic(path, std::string("old"));
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        return path;
    }
};

} // namespace

TEST(BackupManager, ReadsAndStoresItsOptions)
{
    Fixture f;
    EXPECT_EQ(f.manager.schedule(), "off");
    for (const char* stored : {"", "Daily", "hourly"}) {
        f.settings()[BackupManager::kSchedule] = stored;
        EXPECT_EQ(f.manager.schedule(), "off") << stored;
    }
    f.manager.setSchedule("hourly");
    EXPECT_EQ(f.settingsOnDisk().at(BackupManager::kSchedule), "off");
    f.manager.setSchedule("weekly");
    EXPECT_EQ(f.manager.schedule(), "weekly");
    EXPECT_EQ(f.settingsOnDisk().at(BackupManager::kSchedule), "weekly");

    f.manager.setFolder(" \t\n");
    EXPECT_EQ(f.settings().count(BackupManager::kFolder), 0u);
    f.manager.setFolder(" /backups ");
    EXPECT_EQ(f.manager.folder(), " /backups ");
    f.manager.setFolder(std::nullopt);
    EXPECT_EQ(f.manager.folder(), std::nullopt);

    const std::pair<const char*, int64_t> keeps[] = {{"0", 10},  {"-5", 10},   {"abc", 10}, {"12 ", 10}, {"+7", 7},
                                                     {"5000", 1000}, {"+-5", 10}, {"99999999999999999999", 10}};
    for (const auto& [stored, expected] : keeps) {
        f.settings()[BackupManager::kKeep] = stored;
        EXPECT_EQ(f.manager.keep(), expected) << stored;
    }
    f.settings().erase(BackupManager::kKeep);
    EXPECT_EQ(f.manager.keep(), 10);
    f.manager.setKeep(0);
    EXPECT_EQ(f.settings().at(BackupManager::kKeep), "1");
    f.manager.setKeep(1001);
    EXPECT_EQ(f.settings().at(BackupManager::kKeep), "1000");

    f.manager.setPassword("");
    EXPECT_EQ(f.manager.password(), std::nullopt);
    f.manager.setPassword(" pw ");
    EXPECT_EQ(f.manager.password(), " pw ");
    f.settings()[BackupManager::kLast] = "yesterday";
    EXPECT_EQ(f.manager.last(), std::nullopt);
}

TEST(BackupManager, IsDueByScheduleFolderPasswordAndLastRun)
{
    Fixture f;
    f.manager.setSchedule("daily");
    f.manager.setFolder((f.dir / "b").string());
    EXPECT_FALSE(f.manager.due());   // no password yet
    f.manager.setPassword("pw");
    EXPECT_TRUE(f.manager.due());    // never backed up
    f.settings()[BackupManager::kLast] = "not a time";
    EXPECT_TRUE(f.manager.due());
    f.settings()[BackupManager::kLast] = Timestamp(f.now.utcTicks() - 86400 * Timestamp::ticksPerSecond, 0).roundTripText();
    EXPECT_TRUE(f.manager.due());
    f.settings()[BackupManager::kLast] = Timestamp(f.now.utcTicks() - 86400 * Timestamp::ticksPerSecond + 1, 0).roundTripText();
    EXPECT_FALSE(f.manager.due());
    EXPECT_EQ(f.manager.warning(), std::nullopt);
}

TEST(BackupManager, RunIfDueWritesNothingWithoutAPassword)
{
    Fixture f;
    f.manager.setSchedule("weekly");
    f.manager.setFolder((f.dir / "b").string());
    f.settings()[BackupManager::kPassword] = "";
    EXPECT_EQ(f.manager.runIfDue(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.dir / "b"));
}

TEST(BackupManager, RunIfDueBacksUpAndRecordsTheRun)
{
    Fixture f;
    f.store->data()->settings["theme"] = "dark";
    f.manager.setSchedule("daily");
    f.manager.setFolder((f.dir / "b").string());
    f.manager.setPassword("pw");
    const auto path = f.manager.runIfDue();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), f.dir / "b");
    EXPECT_EQ(platform::Files::modeOf(*path), 0600u);
    EXPECT_EQ(f.manager.last(), f.now);
    EXPECT_EQ(f.manager.lastPath(), path->string());
    EXPECT_EQ(f.settingsOnDisk().at(BackupManager::kLast), f.now.roundTripText());
    const auto contents = VaultBackup::open(*platform::Files::read(*path), "pw");
    EXPECT_EQ(contents.data->settings.at("theme"), "dark");
    EXPECT_EQ(contents.createdAt, f.now);
    EXPECT_FALSE(f.manager.due());
    EXPECT_EQ(f.manager.runIfDue(), std::nullopt);
}

TEST(BackupManager, PrunesOnlyTheSetFolder)
{
    struct Case {
        const char* name;
        std::string folder;   // relative to the fixture's folder
        bool prunes;
    };
    const Case cases[] = {
        {"the set folder", "Backups", true},
        {"with a final current-folder step", "Backups/.", true},
        {"through a subfolder and back", "Backups/sub/..", true},
        {"in other letter case", "backups", false},
        {"another folder", "Other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        fs::create_directories(f.dir / "Backups" / "sub");
        f.manager.setFolder((f.dir / "Backups").string());
        f.manager.setKeep(1);
        const auto target = f.dir / c.folder;
        const auto old = f.oldBackup(target);
        const auto written = f.manager.backup(target, "pw");
        EXPECT_TRUE(fs::exists(written));
        EXPECT_EQ(fs::exists(old), !c.prunes);
    }
}

TEST(BackupManager, BacksUpOntoAChosenFile)
{
    Fixture f;
    const auto file = f.dir / "chosen.obackup";
    platform::Files::writeAtomic(file, std::string("older file"));
    f.oldBackup(f.dir.path());
    EXPECT_EQ(f.manager.backupToFile(file, "pw"), file);
    EXPECT_EQ(f.manager.lastPath(), file.string());
    EXPECT_NO_THROW(VaultBackup::open(*platform::Files::read(file), "pw"));
    EXPECT_EQ(platform::Files::modeOf(file), 0600u);
    EXPECT_FALSE(fs::exists(f.dir / "chosen.obackup.part"));
    EXPECT_TRUE(fs::exists(f.dir / "Ostrel-backup-20000101-000000.obackup"));   // nothing pruned

    // A failed write changes no setting.
    f.settings().erase(BackupManager::kLastPath);
    EXPECT_THROW(f.manager.backupToFile(f.dir / "missing" / "x.obackup", "pw"), platform::FileError);
    EXPECT_EQ(f.manager.lastPath(), std::nullopt);
    EXPECT_THROW(f.manager.backupToFile(file, ""), BackupError);
}

TEST(BackupManager, ReplaceKeepsThisVaultsBackupOptions)
{
    Fixture f;
    f.settings()[BackupManager::kFolder] = "/folder/B";
    f.settings()["theme"] = "light";
    f.store->save();
    const std::string liveBefore = f.store->data()->toJson();

    VaultData other;
    other.settings[BackupManager::kFolder] = "/folder/A";
    other.settings[BackupManager::kKeep] = "3";
    other.settings["theme"] = "dark";
    other.settings["from.backup"] = "yes";
    ClientRow client;
    client.id = Guid::random();
    client.protocol = "ssh";
    other.clients.push_back(client);
    const auto contents = VaultBackup::open(VaultBackup::create(other, "bpw"), "bpw");

    const auto safety = f.manager.replace(contents, f.dir / "before-restore", "safety pw");
    EXPECT_EQ(safety.parent_path(), f.dir / "before-restore");
    EXPECT_EQ(VaultBackup::open(*platform::Files::read(safety), "safety pw").data->toJson(), liveBefore);
    const auto settings = f.settingsOnDisk();
    EXPECT_EQ(settings.at(BackupManager::kFolder), "/folder/B");
    EXPECT_EQ(settings.count(BackupManager::kKeep), 0u);
    EXPECT_EQ(settings.at("theme"), "dark");
    EXPECT_EQ(settings.at("from.backup"), "yes");
    EXPECT_EQ(f.store->data()->clients, other.clients);
    EXPECT_EQ(f.manager.last(), std::nullopt);   // the safety backup is not a backup run
}

TEST(BackupManager, ReplaceWhoseSafetyBackupFailsLeavesTheVaultUntouched)
{
    Fixture f;
    f.settings()["theme"] = "light";
    f.store->save();
    const auto liveBefore = f.store->data();
    const std::string textBefore = liveBefore->toJson();
    const std::string fileBefore = *platform::Files::readText(f.dir / "vault.ovault");
    platform::Files::writeAtomic(f.dir / "not a folder", std::string("file"));

    VaultData other;
    other.settings["theme"] = "dark";
    const auto contents = VaultBackup::open(VaultBackup::create(other, "bpw"), "bpw");
    EXPECT_THROW(f.manager.replace(contents, f.dir / "not a folder", "safety pw"), platform::FileError);
    EXPECT_EQ(f.store->data(), liveBefore);
    EXPECT_EQ(f.store->data()->toJson(), textBefore);
    EXPECT_EQ(*platform::Files::readText(f.dir / "vault.ovault"), fileBefore);
    EXPECT_THROW(f.manager.replace(contents, f.dir / "x", ""), BackupError);
    EXPECT_EQ(f.store->data(), liveBefore);
}

TEST(BackupManager, MergeSavesTheMergedVault)
{
    Fixture f;
    VaultData other;
    other.settings["from.backup"] = "yes";
    Folder folder;
    folder.id = Guid::random();
    other.folders.push_back(folder);
    const auto contents = VaultBackup::open(VaultBackup::create(other, "bpw"), "bpw");
    EXPECT_EQ(f.manager.merge(contents), (MergeResult{1, 0, 0}));
    EXPECT_EQ(f.settingsOnDisk().at("from.backup"), "yes");
}

TEST(BackupManager, AMergeOrReplaceWhoseSaveFailsLeavesTheVaultInMemoryAsItWas)
{
    Fixture f;
    f.settings()["theme"] = "light";
    f.store->save();
    const std::string before = f.store->data()->toJson();
    VaultData other;
    other.settings["theme"] = "dark";
    Folder folder;
    folder.id = Guid::random();
    other.folders.push_back(folder);
    const auto contents = VaultBackup::open(VaultBackup::create(other, "bpw"), "bpw");
    // A folder where the vault's backup copy goes makes every save fail, even for root.
    fs::remove(f.dir / "vault.ovault.bak");
    fs::create_directories(f.dir / "vault.ovault.bak" / "in the way");

    EXPECT_THROW(f.manager.merge(contents), platform::FileError);
    EXPECT_EQ(f.store->data()->toJson(), before);
    EXPECT_THROW(f.manager.replace(contents, f.dir / "before-restore", "safety pw"), platform::FileError);
    EXPECT_EQ(f.store->data()->toJson(), before);

    fs::remove_all(f.dir / "vault.ovault.bak");
    f.store->save();
    EXPECT_EQ(f.settingsOnDisk().at("theme"), "light");
}
