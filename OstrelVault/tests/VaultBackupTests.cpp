#include "OstrelVault/VaultBackup.h"

#include "OstrelPlatform/Files.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/Gzip.h"
#include "testsupport/HostileAnswers.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::data;
using namespace ostrel::vault;
using security::KeyVault;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Timestamp Made = *Timestamp::parse("2024-05-01T12:34:56.25+02:00");

std::shared_ptr<VaultData> smallVault()
{
    auto vault = std::make_shared<VaultData>();
    ClientRow client;
    client.id = Guid::random();
    client.name = "web + db";
    client.protocol = "ssh";
    client.credentialId = Guid::random();
    vault->clients.push_back(client);
    vault->secrets[*client.credentialId] = R"({"private_key":"-----BEGIN"})";
    vault->settings["mcp.enabled"] = "true";
    return vault;
}

struct Outcome {
    std::optional<BackupProblem> problem;
    std::string message;
};

Outcome openOutcome(const std::string& file, std::string_view password)
{
    try {
        VaultBackup::open(asBytes(file), password);
        return {std::nullopt, "opened"};
    } catch (const BackupError& error) {
        return {error.problem(), error.message()};
    }
}

// The envelope with one member of it (or of "kdf") replaced or removed.
std::string edited(const std::string& file, const std::string& key, std::optional<JSONValue> value, bool inKdf = false)
{
    JSONValue root = JSONValue::parse(file);
    JSONObject* object = root.objectValue();
    if (inKdf)
        object = const_cast<JSONObject*>(object->find("kdf")->objectValue());
    if (value)
        object->set(key, *value);
    else
        erase_if(object->members, [&](const auto& m) { return m.key == key; });
    return root.text();
}

std::string member(const std::string& file, const std::string& key, bool inKdf = false)
{
    const JSONValue root = JSONValue::parse(file);
    const JSONValue* holder = inKdf ? root.find("kdf") : &root;
    return *holder->find(key)->stringValue();
}

// A file of this format whose ciphertext holds `plain`, sealed with the right key and header.
std::string sealedFile(const std::string& file, const Bytes& plain, std::string_view password)
{
    const Bytes salt = *KeyVault::fromBase64(member(file, "salt", true));
    const Bytes nonce = *KeyVault::fromBase64(member(file, "nonce"));
    const Bytes key = KeyVault::argon2id(asBytes(password), salt, 3, 65536);
    const std::string aad = "ostrel-backup|1|xchacha20poly1305|argon2id|3|65536|" + member(file, "salt", true) + "|"
                            + member(file, "nonce");
    Bytes cipher(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(cipher.data(), &length, plain.data(), plain.size(),
                                               asBytes(aad).data(), aad.size(), nullptr, nonce.data(), key.data());
    std::string result = edited(file, "data", JSONValue(KeyVault::base64(cipher)));
    return edited(result, "sha256", JSONValue(VaultBackup::hex(cipher)));
}

std::string base64Of(size_t bytes)
{
    return KeyVault::base64(KeyVault::randomBytes(bytes));
}

void touch(const fs::path& path, int secondsAgo)
{
    platform::Files::writeAtomic(path, std::string("x"));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

} // namespace

TEST(VaultBackup, CreatesAFileThatOpensWithItsPassword)
{
    auto vault = smallVault();
    const Bytes file = VaultBackup::create(*vault, "backup pass", Made, "workstation");
    const std::string text = toString(file);
    std::vector<std::string> keys;
    const JSONValue envelope = JSONValue::parse(text);
    for (const auto& m : envelope.objectValue()->members)
        keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "v", "cipher", "kdf", "nonce", "sha256", "data"}));
    EXPECT_NE(text.find(R"("kdf":{"alg":"argon2id","ops":3,"memKib":65536,"salt":")"), std::string::npos);

    const BackupContents contents = VaultBackup::open(file, "backup pass");
    EXPECT_EQ(contents.data->toJson(), vault->toJson());
    EXPECT_EQ(contents.createdAt, Made);
    EXPECT_EQ(contents.createdAt.offsetMinutes(), 120);
    EXPECT_EQ(contents.machine, "workstation");
    EXPECT_EQ(contents.summary, vault->summary());

    const std::string again = toString(VaultBackup::create(*vault, "backup pass", Made, "workstation"));
    for (const char* key : {"nonce", "sha256", "data"})
        EXPECT_NE(member(again, key), member(text, key)) << key;
    EXPECT_NE(member(again, "salt", true), member(text, "salt", true));

    try {
        VaultBackup::create(*vault, "");
        ADD_FAILURE() << "an empty password was taken";
    } catch (const BackupError& error) {
        EXPECT_EQ(error.problem(), BackupProblem::wrongPassword);
        EXPECT_EQ(error.message(), "A backup needs a password.");
    }
}

TEST(VaultBackup, AnotherImplementationDecryptsIt)
{
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "Debian's python3 with python3-nacl is not installed";
    auto vault = smallVault();
    testsupport::TempDir dir;
    platform::Files::writeAtomic(dir / "b.obackup", VaultBackup::create(*vault, "p\xC3\xA4ss", Made, "box"));
    platform::Files::writeAtomic(dir / "check.py", std::string(R"(
import base64, gzip, hashlib, json, sys
import nacl.bindings, nacl.pwhash
env = json.load(open(sys.argv[1]))
kdf = env["kdf"]
ct = base64.b64decode(env["data"], validate=True)
assert hashlib.sha256(ct).hexdigest().upper() == env["sha256"]
aad = "|".join([env["format"], str(env["v"]), env["cipher"], kdf["alg"], str(kdf["ops"]), str(kdf["memKib"]),
                kdf["salt"], env["nonce"]]).encode()
key = nacl.pwhash.argon2id.kdf(32, "p\u00e4ss".encode(), base64.b64decode(kdf["salt"]),
                               opslimit=kdf["ops"], memlimit=kdf["memKib"] * 1024)
plain = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, aad, base64.b64decode(env["nonce"]), key)
inner = json.loads(gzip.decompress(plain))
sys.stdout.write(inner["machine"] + "\n" + inner["createdAt"] + "\n" + inner["vault"])
)"));
    const std::string command = "/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + (dir / "b.obackup").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    const auto first = out.find('\n'), second = out.find('\n', first + 1);
    EXPECT_EQ(out.substr(0, first), "box");
    EXPECT_EQ(Timestamp::parse(out.substr(first + 1, second - first - 1)), Made);
    // Python's reader undoes our escapes, so compare the vaults, not the texts.
    EXPECT_EQ(VaultData::fromJson(out.substr(second + 1))->toJson(), vault->toJson());
}

TEST(VaultBackup, RefusesEachBrokenEnvelopeWithItsMessage)
{
    const std::string good = toString(VaultBackup::create(*smallVault(), "pw", Made));
    std::string data = member(good, "data");
    data[10] = data[10] == 'A' ? 'B' : 'A';
    std::string lowerSha = member(good, "sha256");
    for (auto& c : lowerSha)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upperFormatKey = good;
    upperFormatKey.replace(upperFormatKey.find("\"format\""), 8, "\"Format\"");

    using P = BackupProblem;
    const char* notOrDamaged = "That isn't a Ostrel backup file, or it is damaged.";
    const char* newer = "This backup was made by a newer version of Ostrel. Update Ostrel to open it.";
    const char* wrong = "That isn't the password for this backup. Nothing was changed.";
    const char* damagedNothing = "This backup file is damaged. Nothing was changed.";
    struct Case {
        const char* name;
        std::function<std::string()> file;
        std::string password;
        std::optional<P> problem;
        const char* message;
    };
    const Case cases[] = {
        {"not JSON", [] { return "backup"; }, "pw", P::notABackup, notOrDamaged},
        {"an array", [] { return "[]"; }, "pw", P::notABackup, notOrDamaged},
        {"a list inside", [&] { return edited(good, "extra", JSONValue(JSONValue::Array{})); }, "pw", P::notABackup,
         notOrDamaged},
        {"an object three deep",
         [&] { return edited(good, "extra", JSONValue::obj({{"a", JSONValue(JSONObject{})}}), true); }, "pw",
         P::notABackup, notOrDamaged},
        {"a third object", [&] { return edited(good, "extra", JSONValue(JSONObject{})); }, "pw", P::notABackup,
         notOrDamaged},
        {"text before the object", [&] { return "x" + good; }, "pw", P::notABackup, notOrDamaged},
        {"blanks and an unknown member", [&] { return " \n" + edited(good, "extra", JSONValue("[{:}]")); }, "pw",
         std::nullopt, "opened"},
        {"no format", [&] { return edited(good, "format", std::nullopt); }, "pw", P::notABackup, notOrDamaged},
        {"format a number", [&] { return edited(good, "format", JSONValue(1)); }, "pw", P::notABackup, notOrDamaged},
        {"other format", [&] { return edited(good, "format", JSONValue("ostrel-vault")); }, "pw", P::notABackup,
         "That isn't a Ostrel backup file."},
        {"format in capitals", [&] { return edited(good, "format", JSONValue("OSTREL-BACKUP")); }, "pw",
         P::notABackup, "That isn't a Ostrel backup file."},
        {"key in other case", [&] { return upperFormatKey; }, "pw", std::nullopt, "opened"},
        {"no kdf", [&] { return edited(good, "kdf", std::nullopt); }, "pw", P::notABackup, notOrDamaged},
        {"v 2", [&] { return edited(good, "v", JSONValue(2)); }, "pw", P::newerFormat, newer},
        {"v 0", [&] { return edited(good, "v", JSONValue(0)); }, "pw", P::newerFormat, newer},
        {"no v", [&] { return edited(good, "v", std::nullopt); }, "pw", P::newerFormat, newer},
        {"other cipher", [&] { return edited(good, "cipher", JSONValue("aes256gcm")); }, "pw", P::newerFormat, newer},
        {"other kdf", [&] { return edited(good, "alg", JSONValue("scrypt"), true); }, "pw", P::newerFormat, newer},
        {"memKib 8191", [&] { return edited(good, "memKib", JSONValue(8191), true); }, "pw", P::damaged,
         "This backup file is damaged."},
        {"memKib 1048577", [&] { return edited(good, "memKib", JSONValue(1048577), true); }, "pw", P::damaged,
         "This backup asks for more work to open than Ostrel allows: 1048577 KiB of Argon2 memory, where Ostrel takes "
         "at most 256 MiB. Ostrel makes its backups with 64 MiB and 3 passes. Nothing was changed."},
        {"1 GiB over 20 passes",
         [&] { return edited(edited(good, "memKib", JSONValue(1048576), true), "ops", JSONValue(20), true); }, "pw",
         P::damaged,
         "This backup asks for more work to open than Ostrel allows: 1024 MiB of Argon2 memory, where Ostrel takes "
         "at most 256 MiB. Ostrel makes its backups with 64 MiB and 3 passes. Nothing was changed."},
        {"64 MiB over 17 passes", [&] { return edited(good, "ops", JSONValue(17), true); }, "pw", P::damaged,
         "This backup asks for more work to open than Ostrel allows: 64 MiB of Argon2 memory over 17 passes, where "
         "Ostrel takes at most 16 passes at 64 MiB. Ostrel makes its backups with 64 MiB and 3 passes. Nothing was "
         "changed."},
        {"ops 2", [&] { return edited(good, "ops", JSONValue(2), true); }, "pw", P::damaged, "This backup file is damaged."},
        {"ops 21", [&] { return edited(edited(good, "memKib", JSONValue(8192), true), "ops", JSONValue(21), true); },
         "pw", P::damaged,
         "This backup asks for more work to open than Ostrel allows: 21 Argon2 passes, where Ostrel takes at most 20 "
         "passes. Ostrel makes its backups with 64 MiB and 3 passes. Nothing was changed."},
        {"memKib 8192 and ops 20 pass the bounds",
         [&] { return edited(edited(good, "memKib", JSONValue(8192), true), "ops", JSONValue(20), true); }, "pw",
         P::wrongPassword, wrong},
        {"data not base64", [&] { return edited(good, "data", JSONValue("!!!!")); }, "pw", P::notABackup, notOrDamaged},
        {"salt with a blank", [&] { return edited(good, "salt", JSONValue(" " + base64Of(16)), true); }, "pw",
         P::notABackup, notOrDamaged},
        {"nonce of 23 bytes", [&] { return edited(good, "nonce", JSONValue(base64Of(23))); }, "pw", P::notABackup,
         notOrDamaged},
        {"salt of 7 bytes", [&] { return edited(good, "salt", JSONValue(base64Of(7)), true); }, "pw", P::notABackup,
         notOrDamaged},
        {"one character of data", [&] { return edited(good, "data", JSONValue(data)); }, "pw", P::damaged,
         "This backup file is damaged: its contents don't match what was saved. Nothing was changed."},
        {"check value in lower case", [&] { return edited(good, "sha256", JSONValue(lowerSha)); }, "pw", std::nullopt,
         "opened"},
        {"salt of 12 bytes", [&] { return edited(good, "salt", JSONValue(base64Of(12)), true); }, "pw",
         P::wrongPassword, wrong},
        {"wrong password", [&] { return good; }, "Pw", P::wrongPassword, wrong},
        {"other ops", [&] { return edited(good, "ops", JSONValue(4), true); }, "pw", P::wrongPassword, wrong},
        {"other memKib", [&] { return edited(good, "memKib", JSONValue(65537), true); }, "pw", P::wrongPassword, wrong},
        {"other salt", [&] { return edited(good, "salt", JSONValue(base64Of(16)), true); }, "pw", P::wrongPassword, wrong},
        {"other nonce", [&] { return edited(good, "nonce", JSONValue(base64Of(24))); }, "pw", P::wrongPassword, wrong},
        {"contents not gzip", [&] { return sealedFile(good, toBytes("plain"), "pw"); }, "pw", P::damaged, damagedNothing},
        {"contents not an object", [&] { return sealedFile(good, Gzip::compress(asBytes("[1]"), 9), "pw"); }, "pw",
         P::damaged, damagedNothing},
        {"vault not a string",
         [&] { return sealedFile(good, Gzip::compress(asBytes(R"({"vault":{}})"), 9), "pw"); }, "pw", P::damaged,
         damagedNothing},
        {"vault of version 2",
         [&] { return sealedFile(good, Gzip::compress(asBytes(R"({"vault":"{\"version\":2}"})"), 9), "pw"); }, "pw",
         P::newerFormat, newer},
        {"minimal contents",
         [&] { return sealedFile(good, Gzip::compress(asBytes(R"({"vault":"{}"})"), 9), "pw"); }, "pw", std::nullopt,
         "opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = openOutcome(c.file(), c.password);
        EXPECT_EQ(outcome.problem, c.problem);
        EXPECT_EQ(outcome.message, c.message);
    }
}

// A file picked as a backup is checked by its form before it is read as JSON: one made to look
// like one, with a member whose tree would be dozens of times its text, is refused at once.
TEST(VaultBackup, ACraftedFileIsRefusedBeforeItsTreeIsBuilt)
{
    const std::string good = toString(VaultBackup::create(*smallVault(), "pw", Made));
    std::string siblings = R"({"x":[)";
    std::string hundredZeros;
    for (int i = 0; i < 100; ++i)
        hundredZeros += i ? ",0" : "0";
    const std::string piece = "{},[" + hundredZeros + "],";
    while (siblings.size() < 20'000'000)
        siblings += piece;
    siblings += "{}]," + good.substr(1);
    const testsupport::PeakMemory peak;
    const Outcome outcome = openOutcome(siblings, "pw");
    EXPECT_EQ(outcome.problem, BackupProblem::notABackup);
    EXPECT_EQ(outcome.message, "That isn't a Ostrel backup file, or it is damaged.");
    EXPECT_LT(peak.riseBytes(), uint64_t{48} << 20);

    // One of the right form, read to the check of its ciphertext: once it is refused, what its
    // read took goes back (its texts and ciphertext, freed to the heap, stayed resident: 35 MB).
    const std::string formed = edited(good, "data", JSONValue(std::string(20'000'000, 'A')));
    const uint64_t before = testsupport::residentBytes();
    const Outcome mismatched = openOutcome(formed, "pw");
    EXPECT_EQ(mismatched.problem, BackupProblem::damaged);
    EXPECT_EQ(mismatched.message, "This backup file is damaged: its contents don't match what was saved. Nothing was changed.");
    const uint64_t after = testsupport::residentBytes();
    EXPECT_LT(after > before ? after - before : 0, uint64_t{8} << 20) << "bytes still resident";
}

// A backup at the cap still opens, and a cancel ends the wait for its derivation at once; the
// run it leaves ends by itself before the next one starts.
TEST(VaultBackup, ACancelEndsTheWaitForTheDerivation)
{
    const std::string good = toString(VaultBackup::create(*smallVault(), "pw", Made, "box"));
    const std::string atTheCap =
        edited(edited(good, "memKib", JSONValue(262144), true), "ops", JSONValue(4), true);
    platform::CancelSource cancel;
    auto opening = std::async(std::launch::async, [&] { return VaultBackup::open(toBytes(atTheCap), "pw", cancel.token()); });
    cancel.cancel();
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(opening.get(), CancelledError);
    try {
        VaultBackup::open(toBytes(atTheCap), "pw");
        ADD_FAILURE() << "opened with other settings";
    } catch (const BackupError& error) {
        EXPECT_EQ(error.problem(), BackupProblem::wrongPassword);
    }
    EXPECT_EQ(VaultBackup::open(toBytes(good), "pw").machine, "box");
}

TEST(VaultBackup, XChaChaRefusesWrongLengths)
{
    const Bytes key(32, 7), nonce(24, 1);
    EXPECT_THROW(XChaCha::open(Bytes(15), {}, nonce, key), XChaCha::Failed);
    EXPECT_THROW(XChaCha::open(Bytes(32), {}, Bytes(23), key), XChaCha::Failed);
    EXPECT_THROW(XChaCha::open(Bytes(32), {}, nonce, Bytes(31)), XChaCha::Failed);
    EXPECT_THROW(XChaCha::open(Bytes(32), {}, nonce, key), XChaCha::Failed);
}

TEST(VaultBackup, WritesUnderAFreeTimeBasedName)
{
    testsupport::TempDir dir;
    const fs::path folder = dir / "new" / "backups";
    const std::string name = VaultBackup::fileName(Made);
    const auto first = VaultBackup::write(folder, toBytes("one"), Made);
    EXPECT_EQ(first, folder / name);
    EXPECT_EQ(platform::Files::modeOf(first), 0600u);
    const std::string stem = name.substr(0, name.size() - 8);
    platform::Files::writeAtomic(folder / (stem + "-2.obackup"), std::string("two"));
    const auto third = VaultBackup::write(folder, toBytes("three"), Made);
    EXPECT_EQ(third, folder / (stem + "-3.obackup"));
    EXPECT_EQ(platform::Files::readText(third), "three");
    EXPECT_FALSE(fs::exists(folder / (stem + "-3.obackup.part")));
    EXPECT_THROW(VaultBackup::write(first / "inside a file", toBytes("x"), Made), platform::FileError);
}

TEST(VaultBackup, FileNameIsLocalTimeOfTheInstant)
{
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    const Timestamp instant = *Timestamp::parse("2024-05-01T22:30:05Z");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(VaultBackup::fileName(instant), "Ostrel-backup-20240501-223005.obackup");
    EXPECT_EQ(VaultBackup::fileName(Timestamp(instant.utcTicks(), 300)), VaultBackup::fileName(instant));
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    EXPECT_EQ(VaultBackup::fileName(instant), "Ostrel-backup-20240502-073005.obackup");
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(VaultBackup, PruneRemovesTheOldestBackupsOnly)
{
    testsupport::TempDir dir;
    const char* backups[] = {"Ostrel-backup-20240101-120000.obackup", "Ostrel-backup-20240102-120000.obackup",
                             "Ostrel-backup-20240103-120000.obackup", "Ostrel-backup-20240104-120000.obackup",
                             "Ostrel-backup-20240105-120000.obackup"};
    int age = 100;
    for (const char* name : backups)
        touch(dir / name, age--);
    touch(dir / "Ostrel-backup-20230101-120000.obackup.part", 500);
    touch(dir / "notes.txt", 500);
    EXPECT_EQ(VaultBackup::prune(dir.path(), 0), 0);
    EXPECT_EQ(VaultBackup::prune(dir / "missing", 3), 0);
    EXPECT_EQ(VaultBackup::prune(dir.path(), 3), 2);
    EXPECT_FALSE(fs::exists(dir / backups[0]));
    EXPECT_FALSE(fs::exists(dir / backups[1]));
    for (const char* name : {backups[2], backups[3], backups[4], "Ostrel-backup-20230101-120000.obackup.part", "notes.txt"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(VaultBackup, PruneOrdersCountersAsNumbersAndKeepsTheNewestWritten)
{
    testsupport::TempDir dir;
    // Same second: the plain name first, then -2 ... -10, written in that order.
    const std::string stem = "Ostrel-backup-20240101-120000";
    touch(dir / (stem + ".obackup"), 100);
    for (int n = 2; n <= 10; ++n)
        touch(dir / (stem + "-" + std::to_string(n) + ".obackup"), 100 - n);
    EXPECT_EQ(VaultBackup::prune(dir.path(), 2), 8);
    EXPECT_TRUE(fs::exists(dir / (stem + "-10.obackup")));
    EXPECT_TRUE(fs::exists(dir / (stem + "-9.obackup")));

    // After a move to a zone eight hours behind, the newest backup's name reads earlier.
    testsupport::TempDir moved;
    touch(moved / "Ostrel-backup-20240101-200000.obackup", 300);
    touch(moved / "Ostrel-backup-20240101-210000.obackup", 200);
    touch(moved / "Ostrel-backup-20240101-140000.obackup", 10);   // written last
    EXPECT_EQ(VaultBackup::prune(moved.path(), 1), 1);
    EXPECT_TRUE(fs::exists(moved / "Ostrel-backup-20240101-140000.obackup"));
    EXPECT_TRUE(fs::exists(moved / "Ostrel-backup-20240101-210000.obackup"));
}

TEST(BackupPolicy, DueWarningAndAgo)
{
    const Timestamp now = *Timestamp::parse("2024-06-01T00:00:00Z");
    auto before = [&](int64_t ticks) { return Timestamp(now.utcTicks() - ticks, 0); };
    constexpr int64_t S = Timestamp::ticksPerSecond;
    EXPECT_FALSE(BackupPolicy::due("weekly", before(604799 * S), now));
    EXPECT_TRUE(BackupPolicy::due("weekly", before(604800 * S), now));
    EXPECT_TRUE(BackupPolicy::due("daily", before(86400 * S), now));
    EXPECT_FALSE(BackupPolicy::due("daily", before(86400 * S - 1), now));
    EXPECT_FALSE(BackupPolicy::due("daily", before(-S), now));
    EXPECT_TRUE(BackupPolicy::due("daily", std::nullopt, now));
    EXPECT_FALSE(BackupPolicy::due("off", std::nullopt, now));
    EXPECT_FALSE(BackupPolicy::due("Daily", std::nullopt, now));

    const std::string never = "Your vault has never been backed up. Back it up in Settings, so a lost or broken "
                              "computer doesn't take your hosts and keys with it.";
    EXPECT_EQ(BackupPolicy::warning("off", std::nullopt, now), never);
    EXPECT_EQ(BackupPolicy::warning("daily", before(129600 * S), now), std::nullopt);
    EXPECT_EQ(BackupPolicy::warning("daily", before(129600 * S + 1), now),
              "The last backup was 36 hours ago, which is older than your daily schedule. Check that the backup "
              "folder is reachable, or back up now.");
    EXPECT_EQ(BackupPolicy::warning("weekly", before(648001 * S), now).value_or("").find("7 days ago"), 20u);
    EXPECT_EQ(BackupPolicy::warning("off", before(10'000'000 * S), now), std::nullopt);

    const std::pair<double, const char*> agos[] = {{30, "1 minutes"},   {5399, "89 minutes"}, {5400, "1 hours"},
                                                   {172799, "47 hours"}, {172800, "2 days"},  {131400, "36 hours"},
                                                   {180000, "2 days"}};
    for (const auto& [seconds, text] : agos)
        EXPECT_EQ(BackupPolicy::ago(seconds), text) << seconds;
}

namespace {

// The backup with its ciphertext replaced by `ciphertext`, its check made to match: every check
// passes and only the password can refuse it.
std::string withCiphertext(const std::string& good, const Bytes& ciphertext)
{
    return edited(edited(good, "data", JSONValue(KeyVault::base64(ciphertext))), "sha256",
                  JSONValue(VaultBackup::hex(ciphertext)));
}

} // namespace

// The ciphertext is decoded from where it stands in the file, in pieces, through the writer's
// escapes: every length around a piece's end reads whole, padded or not.
TEST(VaultBackup, TheCiphertextReadsWholeAtEveryLength)
{
    const std::string good = toString(VaultBackup::create(*smallVault(), "pw", Made));
    for (const size_t length : {size_t(16), size_t(49151), size_t(49152), size_t(49153), size_t(98304), size_t(98305)}) {
        SCOPED_TRACE(length);
        Bytes ciphertext(length);
        randombytes_buf(ciphertext.data(), ciphertext.size());
        const Outcome outcome = openOutcome(withCiphertext(good, ciphertext), "pw");
        EXPECT_EQ(outcome.problem, BackupProblem::wrongPassword) << outcome.message;
    }
    const std::string base64 = member(good, "data");
    ASSERT_NE(base64.find_first_of("+/"), std::string::npos) << "the fixture has no escaped character";
    EXPECT_EQ(openOutcome(good, "pw").message, "opened");
}

// A backup whose every check passes costs, before its password is tried, the file and its
// ciphertext (three quarters of it, decrypted where it stands) beside the derivation's memory:
// a large one made some four times its size (the tree's text, the envelope's copy, the
// ciphertext and a second buffer for the decryption).
TEST(VaultBackup, ABackupCostsAtMostItsSizeAgainBeforeItsPasswordIsTried)
{
    const std::string good = toString(VaultBackup::create(*smallVault(), "pw", Made));
    Bytes ciphertext(48u << 20);
    randombytes_buf(ciphertext.data(), ciphertext.size());
    const std::string file = withCiphertext(good, ciphertext);
    ciphertext = Bytes();
    const testsupport::PeakMemory peak;
    const Outcome outcome = openOutcome(file, "not the password");
    EXPECT_EQ(outcome.problem, BackupProblem::wrongPassword);
    // The derivation's 64 MiB, the ciphertext's 48 and a margin; the file itself was there before.
    EXPECT_LT(peak.riseBytes(), uint64_t(64 + 48 + 24) << 20);
}

// The data's text is read where it stands, but any other member would be copied out of the file
// and into the tree: a large one is refused before either copy, and a backup opens as before.
TEST(VaultBackup, ALargeMemberBesideTheDataIsRefusedBeforeItIsCopied)
{
    const std::string good = toString(VaultBackup::create(*smallVault(), "pw", Made));
    for (const std::string key : {"note", "nonce"}) {
        SCOPED_TRACE(key);
        const std::string file = edited(good, key, JSONValue(std::string(48u << 20, 'A')));
        const testsupport::PeakMemory peak;
        const Outcome outcome = openOutcome(file, "pw");
        EXPECT_EQ(outcome.problem, BackupProblem::notABackup) << outcome.message;
        EXPECT_LT(peak.riseBytes(), uint64_t(8) << 20);
    }
    EXPECT_EQ(openOutcome(good, "pw").message, "opened");
}
