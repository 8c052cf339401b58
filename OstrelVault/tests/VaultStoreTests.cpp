#include "OstrelVault/VaultStore.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/AuditLog.h"
#include "OstrelVault/Gzip.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace ostrel;
using namespace ostrel::data;
using namespace ostrel::vault;
using security::KeyVault;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Fixture {
    testsupport::TempDir dir{"ostrel-vault"};
    fs::path path = dir / "vault.ovault";
    Bytes vaultKey = KeyVault::randomBytes(32);
    std::string recovery = KeyVault::newRecoveryKey();

    std::shared_ptr<VaultStore> create(const std::string& counter = "0")
    {
        auto data = std::make_shared<VaultData>();
        data->settings["counter"] = counter;
        return VaultStore::create(path, data, vaultKey, recovery);
    }
    std::string counterOnDisk(const fs::path& file) const
    {
        auto store = VaultStore::open(file, vaultKey);
        return store ? store->data()->settings["counter"] : "no store";
    }
    std::string counterOnDisk() const { return counterOnDisk(path); }
};

std::string fileText(const fs::path& path)
{
    return platform::Files::readText(path).value_or("<missing>");
}

std::string openFault(const fs::path& path, ByteView key)
{
    try {
        VaultStore::open(path, key);
    } catch (const VaultFileError& error) {
        return error.message();
    }
    return "opened";
}

// Waits for `done` with a deadline; false when it passed.
template <class F> bool waitFor(F done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Counts the saves that reached the rename, and wakes waiters.
struct SaveCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int temporaries = 0;
    int renames = 0;
    std::chrono::steady_clock::time_point lastRename;

    void attach(VaultStore& store)
    {
        store.onSaveStep([this](VaultStore::SaveStep step) {
            std::lock_guard lock(mutex);
            if (step == VaultStore::SaveStep::TemporaryWritten)
                ++temporaries;
            if (step == VaultStore::SaveStep::Renamed) {
                ++renames;
                lastRename = std::chrono::steady_clock::now();
            }
            changed.notify_all();
        });
    }
    bool waitUntil(const std::function<bool()>& reached, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, reached);
    }
};

} // namespace

TEST(VaultStore, CreatesAFileThatOpensWithEitherKey)
{
    Fixture f;
    auto store = f.create("7");
    EXPECT_EQ(store->id().size(), 32u);

    auto opened = VaultStore::open(f.path, f.vaultKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data()->settings["counter"], "7");
    EXPECT_EQ(opened->id(), store->id());
    auto recovered = VaultStore::openWithRecovery(f.path, f.recovery);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->data()->toJson(), store->data()->toJson());

    EXPECT_EQ(VaultStore::open(f.path, KeyVault::randomBytes(32)), nullptr);
    EXPECT_EQ(VaultStore::openWithRecovery(f.path, KeyVault::newRecoveryKey()), nullptr);
    EXPECT_EQ(VaultStore::openWithRecovery(f.path, "not a key"), nullptr);
    EXPECT_THROW(VaultStore::open(f.dir / "missing.ovault", f.vaultKey), platform::FileError);
    EXPECT_THROW(VaultStore::create(f.dir / "other.ovault", std::make_shared<VaultData>(), f.vaultKey, "nope"),
                 security::NotARecoveryKey);
    EXPECT_FALSE(VaultStore::exists(f.dir / "other.ovault"));
}

// Opening reads the vault's text without copying its long strings; what it opens holds every
// one of them whole once that text is gone: long plain texts, texts with escapes and non-ASCII,
// secrets, in a body past a megabyte.
TEST(VaultStore, OpensALargeVaultOfLongTextsAsItWasSaved)
{
    Fixture f;
    auto data = std::make_shared<VaultData>();
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        data->settings["plain." + n] = "a plain setting long enough to be kept apart " + n + std::string(300, 'p');
        data->settings["marked." + n] = "caf\xc3\xa9 \"quoted\" line\nbreak " + n + std::string(40, 'q');
        data->secrets[Guid::random()] = "-----BEGIN KEY----- " + n + std::string(100, 'k');
    }
    data->settings["short"] = "s";
    const auto store = VaultStore::create(f.path, data, f.vaultKey, f.recovery);
    const auto opened = VaultStore::open(f.path, f.vaultKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data()->settings.size(), data->settings.size());
    EXPECT_EQ(opened->data()->settings["plain.2999"], data->settings["plain.2999"]);
    EXPECT_EQ(opened->data()->toJson(), data->toJson());
}

TEST(VaultStore, WritesTheEnvelopeAndItsCompanions)
{
    Fixture f;
    auto store = f.create();
    EXPECT_FALSE(fs::exists(f.dir / "vault.ovault.bak"));
    EXPECT_FALSE(fs::exists(f.dir / "vault.ovault.tmp"));
    EXPECT_EQ(platform::Files::modeOf(f.path), 0600u);

    const JSONValue envelope = JSONValue::parse(fileText(f.path));
    std::vector<std::string> keys;
    for (const auto& member : envelope.objectValue()->members)
        keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "v", "id", "pw", "rk", "body"}));
    EXPECT_EQ(envelope.find("format")->stringValue(), "ostrel-vault");
    EXPECT_EQ(*envelope.find("v")->numberText(), "1");
    EXPECT_EQ(envelope.find("id")->stringValue(), store->id());

    // The body is the gzip of the vault's JSON sealed under the data key inside "pw".
    const auto dataKey = KeyVault::openWith(*envelope.find("pw")->stringValue(), f.vaultKey);
    ASSERT_TRUE(dataKey);
    const auto body = KeyVault::openWith(*envelope.find("body")->stringValue(), *dataKey);
    ASSERT_TRUE(body);
    EXPECT_EQ(toString(Gzip::decompress(*body, 1 << 20)), store->data()->toJson());

    const std::string first = fileText(f.path);
    store->save();
    EXPECT_EQ(fileText(f.dir / "vault.ovault.bak"), first);
    EXPECT_EQ(platform::Files::modeOf(f.dir / "vault.ovault.bak"), 0600u);
    EXPECT_NE(fileText(f.path), first);   // a fresh nonce every save
    const std::string second = fileText(f.path);
    store->save();
    EXPECT_EQ(fileText(f.dir / "vault.ovault.bak"), second);
    EXPECT_FALSE(fs::exists(f.dir / "vault.ovault.tmp"));
}

TEST(VaultStore, PathForJoinsOneComponent)
{
    const Guid user = *Guid::parse("0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(VaultStore::pathFor("/data/Ostrel", user), "/data/Ostrel/vault-0123456789abcdef0123456789abcdef.ovault");
    EXPECT_EQ(VaultStore::pathFor("/data/Ostrel/", user), VaultStore::pathFor("/data/Ostrel", user));
    EXPECT_EQ(VaultStore::pathFor("", user), "vault-0123456789abcdef0123456789abcdef.ovault");
}

TEST(VaultStore, RekeyAndNewRecoveryKeyResealTheSameDataKey)
{
    Fixture f;
    auto store = f.create("1");
    const Bytes newKey = KeyVault::randomBytes(32);
    store->rekey(newKey);
    EXPECT_EQ(VaultStore::open(f.path, f.vaultKey), nullptr);
    EXPECT_TRUE(VaultStore::open(f.path, newKey));
    EXPECT_TRUE(VaultStore::openWithRecovery(f.path, f.recovery));

    const std::string before = fileText(f.path);
    EXPECT_THROW(store->newRecoveryKey("ABCD"), security::NotARecoveryKey);
    EXPECT_EQ(fileText(f.path), before);
    const std::string fresh = KeyVault::newRecoveryKey();
    store->newRecoveryKey(fresh);
    EXPECT_EQ(VaultStore::openWithRecovery(f.path, f.recovery), nullptr);
    EXPECT_TRUE(VaultStore::openWithRecovery(f.path, fresh));
    EXPECT_TRUE(VaultStore::open(f.path, newKey));
}

TEST(VaultStore, ARecoveryKeyOrReplaceThatWasNotWrittenIsUndone)
{
    Fixture f;
    auto store = f.create("1");
    const auto dataBefore = store->data();
    fs::create_directories(f.dir / "vault.ovault.bak" / "in the way");
    const std::string fresh = KeyVault::newRecoveryKey();
    EXPECT_THROW(store->newRecoveryKey(fresh), platform::FileError);
    auto other = std::make_shared<VaultData>();
    other->settings["counter"] = "replaced";
    EXPECT_THROW(store->replace(other), platform::FileError);
    EXPECT_EQ(store->data(), dataBefore);

    // The next save that gets through still writes the old recovery seal and the old data.
    fs::remove_all(f.dir / "vault.ovault.bak");
    store->save();
    EXPECT_TRUE(VaultStore::openWithRecovery(f.path, f.recovery));
    EXPECT_EQ(VaultStore::openWithRecovery(f.path, fresh), nullptr);
    EXPECT_EQ(f.counterOnDisk(), "1");
}

TEST(VaultStore, NamesWhatIsWrongWithABrokenFile)
{
    Fixture f;
    auto store = f.create();
    const JSONValue good = JSONValue::parse(fileText(f.path));
    const auto dataKey = *KeyVault::openWith(*good.find("pw")->stringValue(), f.vaultKey);
    auto with = [&](const char* key, std::optional<JSONValue> value) {
        JSONObject object = *good.objectValue();
        if (value)
            object.set(key, *value);
        else
            erase_if(object.members, [&](const auto& m) { return m.key == key; });
        return JSONValue(object).text();
    };
    const Bytes otherKey = KeyVault::randomBytes(32);
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"null", "null", VaultFileError::notAVault},
        {"array", "[]", VaultFileError::damaged},
        {"number", "42", VaultFileError::damaged},
        {"not JSON", "ostrel", VaultFileError::damaged},
        {"format upper case", with("format", JSONValue("OSTREL-VAULT")), VaultFileError::notAVault},
        {"format missing", with("format", std::nullopt), VaultFileError::notAVault},
        {"format a number", with("format", JSONValue(1)), VaultFileError::notAVault},
        {"empty body", with("body", JSONValue("")), VaultFileError::notAVault},
        {"body missing and v 2", with("body", std::nullopt), VaultFileError::notAVault},
        {"v 2", with("v", JSONValue(2)), VaultFileError::newer},
        {"v 0", with("v", JSONValue(0)), VaultFileError::newer},
        {"v missing", with("v", std::nullopt), VaultFileError::newer},
        {"v a string", with("v", JSONValue("1")), VaultFileError::newer},
        {"body of another data key", with("body", JSONValue(KeyVault::sealWith(Gzip::compress(asBytes("{}"), 1), otherKey))),
         VaultFileError::mismatch},
        {"data key of 16 bytes", with("pw", JSONValue(KeyVault::sealWith(KeyVault::randomBytes(16), f.vaultKey))),
         VaultFileError::mismatch},
        {"body without gzip", with("body", JSONValue(KeyVault::sealWith(asBytes("{}"), dataKey))),
         VaultFileError::damaged},
        {"body that is not a vault", with("body", JSONValue(KeyVault::sealWith(Gzip::compress(asBytes("[1]"), 1), dataKey))),
         VaultFileError::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Files::writeAtomic(f.path, c.text);
        EXPECT_EQ(openFault(f.path, f.vaultKey), c.message);
    }
}

TEST(VaultStore, OpensFilesWithoutIdOrRecoverySeal)
{
    Fixture f;
    auto store = f.create();
    JSONObject object = *JSONValue::parse(fileText(f.path)).objectValue();
    erase_if(object.members, [](const auto& m) { return m.key == "id" || m.key == "rk"; });
    platform::Files::writeAtomic(f.path, JSONValue(object).text());

    EXPECT_EQ(VaultStore::openWithRecovery(f.path, f.recovery), nullptr);
    auto opened = VaultStore::open(f.path, f.vaultKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id().size(), 32u);
    EXPECT_NE(opened->id(), store->id());
    opened->save();
    const JSONValue saved = JSONValue::parse(fileText(f.path));
    EXPECT_EQ(saved.find("id")->stringValue(), opened->id());
    EXPECT_EQ(saved.find("rk")->stringValue(), "");
}

TEST(VaultStore, AuditEntriesVerifyAfterASaveAndReload)
{
    Fixture f;
    auto store = f.create();
    auto& audit = store->data()->audit;
    const Timestamp at = *Timestamp::parse("2024-05-01T12:34:56.1234567-05:30");
    audit.push_back(AuditLog::next(audit, Guid::random(), Guid::random(), "session", "session.connect", "web",
                                   JSONValue(nullptr), "laptop", at));
    audit.push_back(AuditLog::next(audit, Guid::empty, std::nullopt, "files", "files.read", std::nullopt,
                                   JSONValue::obj({{"when", at}, {"sizes", JSONValue::Array{1, 2.5}}, {"none", nullptr}}),
                                   std::nullopt, at.addingSeconds(1)));
    auto& head = store->data()->auditHead;
    head = AuditHead{audit.back().seq, audit.back().hash};
    store->save();

    auto reopened = VaultStore::open(f.path, f.vaultKey);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->data()->audit, audit);
    EXPECT_EQ(reopened->data()->auditHead, head);
    EXPECT_EQ(AuditLog::verify(reopened->data()->audit, reopened->data()->auditHead), (AuditVerification{2, std::nullopt}));

    // An end cut from the log still shows once the file is read again: the head names it.
    reopened->data()->audit.pop_back();
    reopened->save();
    auto cut = VaultStore::open(f.path, f.vaultKey);
    ASSERT_TRUE(cut);
    EXPECT_EQ(AuditLog::verify(cut->data()->audit, cut->data()->auditHead).cutAfter, 1);
}

TEST(VaultStore, DebouncedSaveWritesOnceAfterTheLastCall)
{
    Fixture f;
    auto store = f.create("0");
    SaveCounter counter;
    counter.attach(*store);

    store->data()->settings["counter"] = "1";
    store->saveSoon();
    store->saveSoon();
    const auto last = std::chrono::steady_clock::now();
    {
        auto lock = store->lock();
        store->data()->settings["counter"] = "2";
    }
    store->saveSoon();
    EXPECT_TRUE(store->hasPendingChanges());
    ASSERT_TRUE(counter.waitUntil([&] { return counter.renames >= 1; }, std::chrono::seconds(20)));
    EXPECT_GE(counter.lastRename - last, VaultStore::saveDelay);
    EXPECT_TRUE(waitFor([&] { return !store->hasPendingChanges(); }, std::chrono::seconds(20)));
    EXPECT_EQ(counter.renames, 1);
    EXPECT_EQ(f.counterOnDisk(), "2");

    store->data()->settings["counter"] = "3";
    store->saveSoon();
    store->flush();   // at once, not 1.5 seconds later
    EXPECT_EQ(counter.renames, 2);
    EXPECT_FALSE(store->hasPendingChanges());
    EXPECT_EQ(f.counterOnDisk(), "3");
    store->flush();   // nothing pending: no write
    EXPECT_EQ(counter.renames, 2);
}

TEST(VaultStore, AFailedSaveKeepsTheFileAndTheChangePending)
{
    Fixture f;
    auto store = f.create("1");
    const std::string onDisk = fileText(f.path);
    // A folder where the backup copy goes cannot be replaced by a file, even by root.
    fs::create_directories(f.dir / "vault.ovault.bak" / "in the way");

    store->data()->settings["counter"] = "2";
    EXPECT_THROW(store->save(), platform::FileError);
    EXPECT_EQ(fileText(f.path), onDisk);
    EXPECT_FALSE(fs::exists(f.dir / "vault.ovault.tmp"));
    EXPECT_TRUE(store->hasPendingChanges());
    EXPECT_THROW(store->flush(), platform::FileError);
    EXPECT_EQ(f.counterOnDisk(), "1");

    fs::remove_all(f.dir / "vault.ovault.bak");
    store->flush();
    EXPECT_FALSE(store->hasPendingChanges());
    EXPECT_EQ(f.counterOnDisk(), "2");
}

TEST(VaultStore, RetriesAFailedBackgroundSave)
{
    Fixture f;
    auto store = f.create("1");
    SaveCounter counter;
    counter.attach(*store);
    fs::create_directories(f.dir / "vault.ovault.bak" / "in the way");

    store->data()->settings["counter"] = "2";
    store->saveSoon();
    ASSERT_TRUE(counter.waitUntil([&] { return counter.temporaries >= 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(store->hasPendingChanges());
    fs::remove_all(f.dir / "vault.ovault.bak");
    ASSERT_TRUE(counter.waitUntil([&] { return counter.renames >= 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(waitFor([&] { return !store->hasPendingChanges(); }, std::chrono::seconds(20)));
    EXPECT_EQ(f.counterOnDisk(), "2");
}

TEST(VaultStore, WritersUnderTheLockRaceNoBackgroundSave)
{
    Fixture f;
    auto store = f.create("0");
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        while (!stop)
            store->saveSoon();
    });
    std::string last;
    for (int i = 1; i <= 2000; ++i) {
        auto lock = store->lock();
        auto data = store->data();
        data->settings["counter"] = last = std::to_string(i);
        data->history.push_back(HistoryRow{i, std::nullopt, "echo " + last, 0, Timestamp::now()});
        if (i % 500 == 0)
            store->save();
    }
    stop = true;
    saver.join();
    store->flush();
    EXPECT_EQ(f.counterOnDisk(), last);
}

namespace {

// Runs the saver child and gives its wait status.
int runSaver(const Fixture& f, const std::string& mode, pid_t* started = nullptr, int* out = nullptr)
{
    const std::string key = platform::Crypto::hexLower(f.vaultKey);
    std::vector<std::string> args = {OSTREL_VAULT_SAVER, f.path.string(), key, mode};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (out) {
        EXPECT_EQ(::pipe(pipeFds), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        ::close(pipeFds[1]);
        *out = pipeFds[0];
        *started = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(VaultStore, AKillBetweenTheFileStepsLeavesAVaultThatOpens)
{
    struct Case {
        int step;
        const char* expected;   // the counter on disk afterwards
    };
    const Case cases[] = {{0, "1"}, {1, "1"}, {2, "2"}, {9, "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Fixture f;
        f.create("0");
        f.create("1");   // a second save, so a backup exists too
        const int status = runSaver(f, std::to_string(c.step));
        if (c.step == 9)
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        else
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(f.counterOnDisk(), c.expected);
        EXPECT_EQ(f.counterOnDisk(f.dir / "vault.ovault.bak"), c.step >= 1 ? "1" : "0");
    }
}

TEST(VaultStore, AKillAtAnyMomentOfRepeatedSavesLeavesAVaultThatOpens)
{
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        Fixture f;
        f.create("0");
        pid_t pid = -1;
        int out = -1;
        runSaver(f, "loop", &pid, &out);
        // Let it finish a few saves, then kill it after a random short while.
        std::string seen;
        long long lastSaved = 0;
        char buffer[256];
        while (lastSaved < 3) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the saver ended early";
            seen.append(buffer, static_cast<size_t>(n));
            const auto end = seen.rfind("saved ");
            if (end != std::string::npos && seen.find('\n', end) != std::string::npos)
                lastSaved = std::stoll(seen.substr(end + 6));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));   // the kill moment, not a wait
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (true) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<size_t>(n));
        }
        ::close(out);
        const auto end = seen.rfind("saved ");
        const long long printed = std::stoll(seen.substr(end + 6));
        const long long onDisk = std::stoll(f.counterOnDisk());
        EXPECT_TRUE(onDisk == printed || onDisk == printed + 1) << onDisk << " after " << printed;
    }
}
