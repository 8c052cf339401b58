#include "OstrelSecurity/LocalStore.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Keychain.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelSecurity/KeyVault.h"
#include "testsupport/Keyring.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <utility>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::security;
namespace fs = std::filesystem;
using ostrel::testsupport::Keyring;
using ostrel::testsupport::ScriptedPrompter;
using ostrel::testsupport::TempDir;

namespace {

const RememberedSession sample{"zoe@example.com", "4d2f0c1e-0000-4000-8000-000000000001", "refresh-\"token\"\n",
                               KeyVault::base64(Bytes(32, 7))};

std::string fileText(const fs::path& path)
{
    return toString(platform::Files::read(path).value());
}

mode_t modeOf(const fs::path& path)
{
    return platform::Files::modeOf(path).value();
}

void writeSealed(const fs::path& path, std::string_view plain, ByteView key)
{
    platform::Files::writeAtomic(path, KeyVault::sealWith(asBytes(plain), key));
}

// An item of the keyring as another client sees it, read through the default collection
// rather than by our own lookup.
struct KeyringItem {
    std::string label;
    std::string service;
    std::string account;
    Bytes secret;
};

// The keyring's default collection as another client opens it; the caller unrefs both.
std::pair<SecretService*, SecretCollection*> openDefaultCollection(SecretServiceFlags serviceFlags,
                                                                   SecretCollectionFlags collectionFlags)
{
    GError* error = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, serviceFlags, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    SecretCollection* collection =
        service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, collectionFlags, nullptr, &error)
                : nullptr;
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    return {service, collection};
}

std::vector<KeyringItem> keyringItems()
{
    std::vector<KeyringItem> out;
    const auto [service, collection] = openDefaultCollection(SECRET_SERVICE_OPEN_SESSION, SECRET_COLLECTION_LOAD_ITEMS);
    if (!collection) {
        if (service)
            g_object_unref(service);
        return out;
    }
    GList* items = secret_collection_get_items(collection);
    for (GList* i = items; i != nullptr; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        secret_item_load_secret_sync(item, nullptr, nullptr);
        KeyringItem k;
        gchar* label = secret_item_get_label(item);
        k.label = label;
        g_free(label);
        GHashTable* attributes = secret_item_get_attributes(item);
        if (auto* s = static_cast<const char*>(g_hash_table_lookup(attributes, "service")))
            k.service = s;
        if (auto* a = static_cast<const char*>(g_hash_table_lookup(attributes, "account")))
            k.account = a;
        g_hash_table_unref(attributes);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize n = 0;
            const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(value, &n));
            k.secret.assign(bytes, bytes + n);
            secret_value_unref(value);
        }
        out.push_back(std::move(k));
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(collection);
    g_object_unref(service);
    return out;
}

std::vector<KeyringItem> localKeyItems()
{
    std::vector<KeyringItem> out;
    for (auto& item : keyringItems())
        if (item.service == LocalStore::keychainService && item.account == LocalStore::keychainAccount)
            out.push_back(std::move(item));
    return out;
}

// The keyring holds exactly one local key, and it is `key`.
void expectTheOneKey(const Bytes& key)
{
    const auto items = localKeyItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, key);
}

// Saves the sample through a store on the keyring; the key the keyring made for it.
Bytes saveUnderKeyringKey(const fs::path& folder)
{
    LocalStore(folder).save(sample);
    return localKeyItems().at(0).secret;
}

// The keyring outlives a test within one process; each keyring test starts without the item.
Keyring& freshKeyring()
{
    Keyring& keyring = Keyring::running();
    KeychainKey::remove(LocalStore::keychainService, LocalStore::keychainAccount);
    return keyring;
}

} // namespace

TEST(LocalStore, RemembersTheSignInSealedUnderTheKey)
{
    TempDir dir;
    const fs::path folder = dir / "new" / "store";
    const Bytes key = KeyVault::randomBytes(32);
    LocalStore store(folder, key);
    EXPECT_EQ(store.folder(), folder);
    EXPECT_FALSE(store.hasSession());
    EXPECT_EQ(store.load(), std::nullopt);

    store.save(sample);
    EXPECT_TRUE(store.hasSession());
    EXPECT_EQ(store.load(), sample);
    EXPECT_TRUE(store.remembersVaultKey());

    const std::string sealed = fileText(folder / "session.dat");
    EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
    const std::string json = toString(KeyVault::openWith(sealed, key).value());
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.find(' '), std::string::npos);   // compact
    for (const char* member : {"\"Email\":", "\"UserId\":", "\"RefreshToken\":", "\"VaultKeyB64\":"})
        EXPECT_NE(json.find(member), std::string::npos) << member;
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "session.dat"), 0600u);
    EXPECT_FALSE(fs::exists(folder / "session.dat.tmp"));

    // Another store with the same key reads it; one with another key does not.
    EXPECT_EQ(LocalStore(folder, key).load(), sample);
    EXPECT_EQ(LocalStore(folder, KeyVault::randomBytes(32)).load(), std::nullopt);

    store.clear();
    EXPECT_FALSE(store.hasSession());
    EXPECT_NO_THROW(store.clear());
}

TEST(LocalStore, DamagedOrIncompleteSessionsLoadAsNothing)
{
    TempDir dir;
    const Bytes key = KeyVault::randomBytes(32);
    LocalStore store(dir.path(), key);
    struct Case { const char* name; std::string json; bool loads; };
    const Case cases[] = {
        {"all four", R"({"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k"})", true},
        {"extra members of any kind", R"( {"X":[1,{"y":null}],"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k","n":-1.5e3} )", true},
        {"escapes", R"({"Email":"\u00e9\ud83d\udd11\/","UserId":"u","RefreshToken":"r","VaultKeyB64":"k"})", true},
        {"no VaultKeyB64", R"({"Email":"a","UserId":"u","RefreshToken":"r"})", false},
        {"a number member", R"({"Email":"a","UserId":7,"RefreshToken":"r","VaultKeyB64":"k"})", false},
        {"null member", R"({"Email":null,"UserId":"u","RefreshToken":"r","VaultKeyB64":"k"})", false},
        {"an array", R"(["Email","a"])", false},
        {"trailing text", R"({"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k"}x)", false},
        {"not JSON", "Email=a", false},
        {"empty", "", false},
        {"a byte-order mark", "\xEF\xBB\xBF" R"({"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k"})", false},
        {"a key in another case", R"({"email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k"})", false},
        // KELVIN SIGN is canonically equivalent to K, but the key is not the same bytes.
        {"an equivalent key", "{\"Email\":\"a\",\"UserId\":\"u\",\"RefreshToken\":\"r\",\"Vault\u212AeyB64\":\"k\"}", false},
        {"the last of a repeated key is a number", R"({"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k","UserId":1})", false},
        {"a control character", "{\"Email\":\"a\tb\",\"UserId\":\"u\",\"RefreshToken\":\"r\",\"VaultKeyB64\":\"k\"}", false},
        {"a cut member", R"({"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k)", false},
        {"a trailing comma", R"({"Email":"a","UserId":"u","RefreshToken":"r","VaultKeyB64":"k",})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSealed(dir / "session.dat", c.json, key);
        EXPECT_EQ(store.load().has_value(), c.loads);
    }
    writeSealed(dir / "session.dat", R"({"Email":"\u00e9\ud83d\udd11\/","UserId":"u","RefreshToken":"r","VaultKeyB64":"k"})", key);
    EXPECT_EQ(store.load()->email, "\u00e9\U0001F511/");
    // The last of a repeated key counts; ill-formed UTF-8 and a lone surrogate read as U+FFFD.
    writeSealed(dir / "session.dat",
                "{\"Email\":\"old\",\"UserId\":\"u\xE2\x82\",\"RefreshToken\":\"\\ud800r\",\"VaultKeyB64\":\"k\",\"Email\":\"new\"}",
                key);
    EXPECT_EQ(store.load(), RememberedSession("new", "u\uFFFD", "\uFFFDr", "k"));

    store.save(sample);
    std::string sealed = fileText(dir / "session.dat");
    sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
    platform::Files::writeAtomic(dir / "session.dat", sealed);
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(LocalStore, Blobs)
{
    TempDir dir;
    LocalStore store(dir.path(), KeyVault::randomBytes(32));
    store.saveBlob("empty", "");
    EXPECT_EQ(store.loadBlob("empty"), std::string());
    EXPECT_EQ(store.loadBlob("never-saved"), std::nullopt);
    store.saveBlob("team-state", "{\"a\":1}\n\u00e9");
    EXPECT_EQ(store.loadBlob("team-state"), "{\"a\":1}\n\u00e9");
    EXPECT_EQ(modeOf(dir / "team-state.dat"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "team-state.dat.tmp"));
    store.saveBlob("team-state", "second");
    EXPECT_EQ(store.loadBlob("team-state"), "second");
    store.deleteBlob("team-state");
    EXPECT_EQ(store.loadBlob("team-state"), std::nullopt);
    EXPECT_NO_THROW(store.deleteBlob("team-state"));
}

TEST(LocalStore, RefusesBlobNamesThatAreNotPlainFileNames)
{
    TempDir dir;
    const fs::path folder = dir / "store";
    LocalStore store(folder, KeyVault::randomBytes(32));
    std::ofstream(dir / "outside.dat") << "keep";
    for (const std::string& name : std::vector<std::string>{"../outside", "a/b", "/etc/passwd", "..", "x..y", std::string("nul\0x", 5), "line\nbreak",
                             "tab\there", "del\x7f", "c1\xc2\x85"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(store.saveBlob(name, "x"), LocalStoreError);
        EXPECT_EQ(store.loadBlob(name), std::nullopt);
        EXPECT_NO_THROW(store.deleteBlob(name));
    }
    EXPECT_EQ(fileText(dir / "outside.dat"), "keep");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    EXPECT_TRUE(left.empty());
    EXPECT_NO_THROW(store.saveBlob("known-zoe@example.com", "ok"));
    EXPECT_NO_THROW(store.saveBlob("name with spaces \u00e9", "ok"));
}

TEST(LocalStore, ClearBlobsKeepsWhatIsNotAnOrdinaryBlob)
{
    TempDir dir;
    LocalStore store(dir.path(), KeyVault::randomBytes(32));
    const char* removed[] = {"foo.dat", "Foo.DAT", "bar.Dat"};
    const char* kept[] = {"session.dat", "SESSION.DAT", "device-id.dat", "known-x.dat", "KNOWN-y.dat",
                          "team-y.dat", "foo.dat.tmp", "notes.txt", "dat"};
    for (const char* name : removed)
        std::ofstream(dir / name) << "x";
    for (const char* name : kept)
        std::ofstream(dir / name) << "x";
    fs::create_directory(dir / "sub");
    store.clearBlobs();
    for (const char* name : removed)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    LocalStore(dir / "missing", KeyVault::randomBytes(32)).clearBlobs();
}

TEST(LocalStore, WriteFailuresAreRaised)
{
    TempDir dir;
    std::ofstream(dir / "not-a-folder") << "x";
    LocalStore broken(dir / "not-a-folder", KeyVault::randomBytes(32));
    EXPECT_THROW(broken.save(sample), LocalStoreError);
    EXPECT_THROW(broken.saveBlob("x", "y"), LocalStoreError);

    // The target cannot be replaced (a folder is in its place): raised, temporary kept.
    LocalStore store(dir.path(), KeyVault::randomBytes(32));
    fs::create_directories(dir / "session.dat" / "inside");
    try {
        store.save(sample);
        ADD_FAILURE() << "replaced a folder";
    } catch (const LocalStoreError& e) {
        EXPECT_STREQ(e.what(), "Ostrel couldn't save session.dat in its data folder.");
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "session.dat.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "session.dat" / "inside"));
}

TEST(LocalStore, AnExistingFolderKeepsItsMode)
{
    TempDir dir;
    fs::create_directory(dir / "shared");
    platform::Files::setMode(dir / "shared", 0750);
    LocalStore store(dir / "shared", KeyVault::randomBytes(32));
    store.saveBlob("x", "y");
    EXPECT_EQ(modeOf(dir / "shared"), 0750u);
    EXPECT_EQ(modeOf(dir / "shared" / "x.dat"), 0600u);
}

TEST(LocalStore, DefaultFolderIsTheDataFolder)
{
    const LocalStore store(std::nullopt, KeyVault::randomBytes(32));
    EXPECT_EQ(store.folder(), platform::Paths::dataFolder());
    EXPECT_EQ(LocalStore::defaultFolder(), platform::Paths::dataFolder());
}

TEST(LocalStoreKeyring, FirstWriteMakesTheKeyAndLaterStoresReadIt)
{
    Keyring& keyring = freshKeyring();
    TempDir dir;
    {
        LocalStore store(dir.path());
        EXPECT_TRUE(localKeyItems().empty());   // nothing asked before the first read or write
        store.save(sample);
        store.saveBlob("known-zoe", "offline");
        EXPECT_TRUE(store.remembersVaultKey());
    }
    const auto items = localKeyItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Ostrel (this computer)");
    EXPECT_EQ(items[0].secret.size(), 32u);
    EXPECT_EQ(KeyVault::openWith(fileText(dir / "session.dat"), items[0].secret).has_value(), true);
    EXPECT_FALSE(fs::exists(platform::Keychain::keyFileFolder()));

    // A second store, and one after the keyring daemon restarted from its files.
    EXPECT_EQ(LocalStore(dir.path()).load(), sample);
    keyring.stopKeyring();
    keyring.startKeyring();
    LocalStore later(dir.path());
    EXPECT_EQ(later.load(), sample);
    EXPECT_EQ(later.loadBlob("known-zoe"), "offline");
    EXPECT_EQ(localKeyItems().size(), 1u);
}

TEST(LocalStoreKeyring, ADamagedItemIsNeverReplaced)
{
    freshKeyring();
    const Bytes shortKey(16, 0x42);
    ASSERT_TRUE(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, shortKey, "old").ok);
    TempDir dir;
    LocalStore store(dir.path());
    try {
        store.save(sample);
        ADD_FAILURE() << "saved without a usable key";
    } catch (const LocalKeyUnavailable& e) {
        EXPECT_STREQ(e.what(), "Ostrel couldn't use its key in the keyring.");
    }
    EXPECT_THROW(store.saveBlob("x", "y"), LocalKeyUnavailable);
    EXPECT_FALSE(fs::exists(dir / "session.dat"));
    EXPECT_EQ(store.load(), std::nullopt);
    expectTheOneKey(shortKey);
}

TEST(LocalStoreKeyring, ALockedKeyringReadsAsNothingAndIsLeftAlone)
{
    Keyring& keyring = freshKeyring();
    TempDir dir;
    const Bytes key = saveUnderKeyringKey(dir.path());

    // Lock the collection; with no prompter on this bus nobody can unlock it.
    const auto [service, collection] = openDefaultCollection(SECRET_SERVICE_NONE, SECRET_COLLECTION_NONE);
    ASSERT_NE(service, nullptr);
    ASSERT_NE(collection, nullptr);
    GError* error = nullptr;
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;

    LocalStore locked(dir.path());
    EXPECT_EQ(locked.load(), std::nullopt);
    EXPECT_THROW(locked.save(sample), LocalKeyUnavailable);
    EXPECT_EQ(platform::Keychain::find(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::failed);

    // Unlocked again (the daemon restarts with the password), the old key still opens it.
    keyring.stopKeyring();
    keyring.startKeyring();
    EXPECT_EQ(localKeyItems().at(0).secret, key);
    EXPECT_EQ(LocalStore(dir.path()).load(), sample);
}

// A login that did not unlock the keyring: the daemon starts with its login collection locked
// and searches it as if it held nothing. The key is the one the files were sealed under, read
// once the person typed the keyring's password into its prompt; none is ever made in its place.
TEST(LocalStoreKeyring, AKeyringLockedSinceItsStartIsOpenedThroughItsPromptAndKeepsItsKey)
{
    Keyring& keyring = freshKeyring();
    ScriptedPrompter& prompter = ScriptedPrompter::running();
    TempDir dir;
    const Bytes key = saveUnderKeyringKey(dir.path());
    const std::string sealed = fileText(dir / "session.dat");

    keyring.restartKeyring(Keyring::Login::locked);
    prompter.answerPassword(Keyring::password);
    {
        LocalStore store(dir.path());
        EXPECT_EQ(store.load(), sample);
        store.saveBlob("known-zoe", "offline");
    }
    EXPECT_FALSE(prompter.expecting());
    EXPECT_EQ(fileText(dir / "session.dat"), sealed);
    expectTheOneKey(key);

    // The person cancels the prompt (the store's, then the one an add asks): nothing read,
    // nothing made, nothing replaced.
    keyring.restartKeyring(Keyring::Login::locked);
    prompter.answerCancel();
    prompter.answerCancel();
    {
        LocalStore store(dir.path());
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_THROW(store.save(sample), LocalKeyUnavailable);
        EXPECT_FALSE(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount,
                                             Bytes(32, 1), "other").ok);
        EXPECT_FALSE(prompter.expecting());
    }
    keyring.restartKeyring(Keyring::Login::unlocked);
    expectTheOneKey(key);
    EXPECT_EQ(fileText(dir / "session.dat"), sealed);
    EXPECT_EQ(LocalStore(dir.path()).loadBlob("known-zoe"), "offline");
}

// The first use of a keyring that has no login collection yet asks for a new keyring's
// password. Cancelled, it is asked once for the store: its later reads and writes fail at once,
// quietly. The next store (the next run) asks again.
TEST(LocalStoreKeyring, ARefusedNewKeyringIsAskedOncePerStore)
{
    Keyring& keyring = freshKeyring();
    ScriptedPrompter& prompter = ScriptedPrompter::running();
    keyring.restartKeyring(Keyring::Login::missing);
    prompter.answerCancel();
    prompter.answerCancel();
    TempDir dir;
    {
        LocalStore store(dir.path());
        EXPECT_THROW(store.save(sample), LocalKeyUnavailable);
        EXPECT_THROW(store.saveBlob("identity", "x"), LocalKeyUnavailable);
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_THROW(store.saveBlob("known-zoe", "x"), LocalKeyUnavailable);
        EXPECT_TRUE(prompter.expecting());   // the second answer is left
    }
    EXPECT_THROW(LocalStore(dir.path()).save(sample), LocalKeyUnavailable);
    EXPECT_FALSE(prompter.expecting());
    EXPECT_FALSE(fs::exists(dir / "session.dat"));
    keyring.restartKeyring(Keyring::Login::unlocked);
}

TEST(LocalStoreKeyring, AFixedKeyNeverTouchesTheKeyring)
{
    freshKeyring();
    TempDir dir;
    LocalStore store(dir.path(), KeyVault::randomBytes(32));
    store.save(sample);
    store.saveBlob("x", "y");
    EXPECT_EQ(store.load(), sample);
    EXPECT_TRUE(localKeyItems().empty());
    EXPECT_FALSE(fs::exists(platform::Keychain::keyFileFolder()));
}

TEST(LocalStoreKeyring, WithoutAKeyringTheKeyGoesToAPrivateFile)
{
    Keyring::withoutKeyring();
    TempDir dir;
    {
        LocalStore store(dir.path());
        store.save(sample);
        store.saveBlob("known-zoe", "offline");
        EXPECT_FALSE(store.remembersVaultKey());
        // The vault key is not remembered: the person types the vault password at each start.
        const auto loaded = store.load();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->vaultKeyB64, "");
        EXPECT_EQ(loaded->refreshToken, sample.refreshToken);
    }
    const fs::path folder = platform::Keychain::keyFileFolder();
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_NE(fs::canonical(folder).string().rfind(fs::canonical(dir.path()).string(), 0), 0u);
    EXPECT_EQ(modeOf(folder), 0700u);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(files[0]), 0600u);
    EXPECT_EQ(fs::file_size(files[0]), 32u);

    LocalStore again(dir.path());
    EXPECT_EQ(again.loadBlob("known-zoe"), "offline");
    KeychainKey::remove(LocalStore::keychainService, LocalStore::keychainAccount);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(LocalStoreKeyring, WithoutASessionBusTheKeyGoesToAPrivateFile)
{
    if (Keyring::started())
        GTEST_SKIP() << "this process already chose its session bus; ctest runs this test alone";
    TempDir dir;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    unsetenv("DISPLAY");
    LocalStore store(dir / "store");
    store.save(sample);
    EXPECT_FALSE(store.remembersVaultKey());
    EXPECT_EQ(LocalStore(dir / "store").load()->userId, sample.userId);
    EXPECT_TRUE(fs::exists(platform::Keychain::keyFileFolder()));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Starts alternate between a session with the keyring and one without (a remote login, a bare
// X session): the home's key stays the one in the keyring, no second key is made in a file, and
// every start with the keyring finds what the first one sealed.
TEST(LocalStoreKeyring, StartsWithoutTheKeyringNeverMakeASecondKey)
{
    freshKeyring();
    TempDir dir;
    LocalStore(dir.path()).save(sample);
    const std::string sealed = fileText(dir / "session.dat");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Keyring::withoutKeyring();
        LocalStore away(dir.path());
        EXPECT_EQ(away.load(), std::nullopt);
        EXPECT_EQ(away.keyProblem(), KeyProblem::keyringAbsent);
        EXPECT_THROW(away.save(sample), LocalKeyUnavailable);
        EXPECT_THROW(away.saveBlob("device-id", "other"), LocalKeyUnavailable);
        EXPECT_EQ(fileText(dir / "session.dat"), sealed);
        EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
                  platform::Keychain::Status::notFound);

        Keyring::running();
        LocalStore back(dir.path());
        EXPECT_EQ(back.load(), sample);
        EXPECT_EQ(back.keyProblem(), KeyProblem::none);
        EXPECT_EQ(localKeyItems().size(), 1u);
    }
}

// A home that began without a keyring has its key in a file, and says so in its marker; the
// first start with a keyring moves that same key into it, so what was sealed still opens, and
// from then on the home's key is the keyring's.
TEST(LocalStoreKeyring, AKeyMadeInAFileMovesIntoTheKeyringAtTheFirstStartWithIt)
{
    freshKeyring();
    Keyring::withoutKeyring();
    TempDir dir;
    {
        LocalStore first(dir.path());
        first.save(sample);
        first.saveBlob("known-zoe", "offline");
        EXPECT_FALSE(first.remembersVaultKey());
    }
    const auto fileKey = platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount);
    ASSERT_EQ(fileKey.status, platform::Keychain::Status::found);
    EXPECT_EQ(LocalStore(dir.path()).loadBlob("known-zoe"), "offline") << "a home with a file key goes on with it";

    Keyring::running();
    {
        LocalStore moved(dir.path());
        EXPECT_EQ(moved.loadBlob("known-zoe"), "offline");
        EXPECT_EQ(moved.load()->refreshToken, sample.refreshToken);
        EXPECT_TRUE(moved.remembersVaultKey());
    }
    const auto items = localKeyItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, fileKey.data);
    EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::notFound);

    Keyring::withoutKeyring();
    LocalStore away(dir.path());
    EXPECT_EQ(away.loadBlob("known-zoe"), std::nullopt);
    EXPECT_EQ(away.keyProblem(), KeyProblem::keyringAbsent);
    Keyring::running();
    EXPECT_EQ(LocalStore(dir.path()).loadBlob("known-zoe"), "offline");
}

// The key file goes only once the marker says the keyring holds the key: on a full disk the
// marker keeps saying "file", so a start without the keyring must still find that key file, or
// it makes a second key and nothing sealed opens.
TEST(LocalStoreKeyring, AKeyFileStaysUntilTheMarkerSaysTheKeyringHoldsTheKey)
{
    if (!testsupport::SmallDisk::available())
        GTEST_SKIP() << "mounting a small disk needs root";
    freshKeyring();
    testsupport::SmallDisk disk(64 * 1024);
    const fs::path dir = disk.path() / "data";
    Keyring::withoutKeyring();
    LocalStore(dir).saveBlob("known-zoe", "offline");
    ASSERT_EQ(fileText(dir / std::string(HomeKeys::markerName)), "file");
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()))
            ;
    }
    Keyring::running();
    EXPECT_EQ(LocalStore(dir).loadBlob("known-zoe"), "offline");
    ASSERT_EQ(fileText(dir / std::string(HomeKeys::markerName)), "file") << "the disk is full";

    Keyring::withoutKeyring();
    EXPECT_EQ(LocalStore(dir).loadBlob("known-zoe"), "offline") << "a second key was made";
    fs::remove(disk / "fill");
    Keyring::running();
    EXPECT_EQ(LocalStore(dir).loadBlob("known-zoe"), "offline");
    EXPECT_EQ(fileText(dir / std::string(HomeKeys::markerName)), "keyring");
    EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::notFound);
    EXPECT_EQ(localKeyItems().size(), 1u);
}

// A marker that says neither place (damaged, or written by hand) tells nothing: with sealed files
// in the folder their key lives somewhere, so a start without the keyring makes no key of its own.
TEST(LocalStoreKeyring, AMarkerOfNeitherPlaceNeverLetsAStartWithoutTheKeyringMakeAKey)
{
    freshKeyring();
    TempDir dir;
    LocalStore(dir.path()).saveBlob("known-zoe", "offline");
    const std::string sealed = fileText(dir / "known-zoe.dat");
    for (const std::string marker : {"", "keyring-ish", "files"}) {
        SCOPED_TRACE(marker);
        platform::Files::writeAtomic(dir / std::string(HomeKeys::markerName), std::string_view(marker));
        Keyring::withoutKeyring();
        LocalStore away(dir.path());
        EXPECT_EQ(away.loadBlob("known-zoe"), std::nullopt);
        EXPECT_EQ(away.keyProblem(), KeyProblem::keyringAbsent);
        EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
                  platform::Keychain::Status::notFound);
        EXPECT_EQ(fileText(dir / "known-zoe.dat"), sealed);
        platform::Keychain::removeKeyFile(LocalStore::keychainService, LocalStore::keychainAccount);
        Keyring::running();
        EXPECT_EQ(LocalStore(dir.path()).loadBlob("known-zoe"), "offline");
    }
}

// A home broken before the marker existed: a key in the keyring and a second one in a file, each
// with files sealed under it. The next start with the keyring seals the file key's files again
// under the keyring's, once, and the file key goes: nothing is lost.
TEST(LocalStoreKeyring, FilesSealedUnderASecondKeyAreSealedAgainUnderTheKeyringsOnce)
{
    freshKeyring();
    Keyring::withoutKeyring();
    const Bytes second = KeyVault::randomBytes(32);
    ASSERT_TRUE(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, second, "l").ok);
    Keyring::running();
    const Bytes first = KeyVault::randomBytes(32);
    ASSERT_EQ(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, first, "l").store,
              platform::Keychain::Store::secretService);
    TempDir dir;
    writeSealed(dir / "known-zoe.dat", "under the first", first);
    writeSealed(dir / "team-policy.dat", "under the second", second);
    {
        LocalStore store(dir.path());
        EXPECT_EQ(store.loadBlob("known-zoe"), "under the first");
        EXPECT_EQ(store.loadBlob("team-policy"), "under the second");
    }
    EXPECT_EQ(toString(KeyVault::openWith(fileText(dir / "team-policy.dat"), first).value()), "under the second");
    EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::notFound);
    EXPECT_EQ(localKeyItems().at(0).secret, first);
}

// A file sealed under the second key that cannot be read at that start (a folder in its place, a
// link to a disk not mounted) was not sealed again: the key file stays for it, and the first start
// with the keyring at which it reads seals it under the keyring's key and lets the key file go.
TEST(LocalStoreKeyring, AFileThatCannotBeReadKeepsTheSecondKeyUntilItIsSealedAgain)
{
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a disk not there" : "a folder in its place");
        freshKeyring();
        Keyring::withoutKeyring();
        const Bytes second = KeyVault::randomBytes(32);
        ASSERT_TRUE(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, second, "l").ok);
        Keyring::running();
        const Bytes first = KeyVault::randomBytes(32);
        ASSERT_EQ(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, first, "l").store,
                  platform::Keychain::Store::secretService);
        TempDir dir;
        const fs::path store = dir / "store";
        const fs::path placed = store / "team-policy.dat";
        const fs::path elsewhere = dir / "disk" / "team-policy.dat";
        fs::create_directories(store);
        writeSealed(store / "known-zoe.dat", "under the first", first);
        if (link)
            fs::create_symlink(elsewhere, placed);
        else
            fs::create_directory(placed);

        EXPECT_EQ(LocalStore(store).loadBlob("known-zoe"), "under the first");
        EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
                  platform::Keychain::Status::found)
            << "the key file went with a file still sealed under it";

        if (link) {
            fs::create_directories(elsewhere.parent_path());
            writeSealed(elsewhere, "under the second", second);
        } else {
            fs::remove(placed);
            writeSealed(placed, "under the second", second);
        }
        EXPECT_EQ(LocalStore(store).loadBlob("team-policy"), "under the second");
        EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
                  platform::Keychain::Status::notFound);
        EXPECT_EQ(localKeyItems().at(0).secret, first);
    }
}

// The home's key gone for good (the person reset their keyring, or deleted a file home's key
// file): a new key is made, under which nothing sealed before opens. The device id is never
// written again while its file is there, so that file, which can never open now, is moved aside
// and kept, and a new id can be made; later starts leave the new one alone. A second loss moves
// that one aside as well, beside the first.
TEST(LocalStoreKeyring, AKeyMadeInPlaceOfALostOneSetsTheUnreadableDeviceIdAside)
{
    const auto keyFileStatus = [] {
        return platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status;
    };
    for (const bool keyring : {true, false}) {
        SCOPED_TRACE(keyring ? "the keyring reset" : "the key file deleted");
        freshKeyring();
        if (!keyring)
            Keyring::withoutKeyring();
        TempDir dir;
        const fs::path aside1 = dir / "device-id.dat.unreadable-1";
        const fs::path aside2 = dir / "device-id.dat.unreadable-2";
        std::vector<std::string> lost;
        for (const std::string id : {"first id", "second id"}) {
            SCOPED_TRACE(id);
            {
                LocalStore store(dir.path());
                store.saveBlob("device-id", id);
                store.saveBlob("known-zoe", "offline");
            }
            lost.push_back(fileText(dir / "device-id.dat"));
            const std::string known = fileText(dir / "known-zoe.dat");
            EXPECT_EQ(keyFileStatus(), keyring ? platform::Keychain::Status::notFound
                                               : platform::Keychain::Status::found);
            KeychainKey::remove(LocalStore::keychainService, LocalStore::keychainAccount);

            LocalStore anew(dir.path());
            EXPECT_EQ(anew.loadBlob("known-zoe"), std::nullopt);
            EXPECT_EQ(anew.keyProblem(), KeyProblem::none);
            EXPECT_FALSE(anew.hasBlob("device-id"));
            EXPECT_EQ(fileText(dir / "known-zoe.dat"), known) << "only the device id is set aside";
            anew.saveBlob("device-id", "made anew");
            EXPECT_EQ(LocalStore(dir.path()).loadBlob("device-id"), "made anew");
        }
        ASSERT_TRUE(fs::exists(aside1));
        EXPECT_EQ(fileText(aside1), lost[0]);
        ASSERT_TRUE(fs::exists(aside2));
        EXPECT_EQ(fileText(aside2), lost[1]);
        EXPECT_FALSE(fs::exists(dir / "device-id.dat.unreadable-3"));
        KeychainKey::remove(LocalStore::keychainService, LocalStore::keychainAccount);
        Keyring::running();
    }
}

// A home with a second key whose files cannot be sealed again at this start (its disk is full): the
// keyring's key is there and is not new, so the device id still sealed under the second one is
// neither rewritten nor set aside, and the start after room was made seals it and reads it.
TEST(LocalStoreKeyring, ADeviceIdStillUnderTheSecondKeyWaitsForTheDiskToHaveRoom)
{
    if (!testsupport::SmallDisk::available())
        GTEST_SKIP() << "mounting a small disk needs root";
    freshKeyring();
    Keyring::withoutKeyring();
    const Bytes second = KeyVault::randomBytes(32);
    ASSERT_TRUE(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, second, "l").ok);
    Keyring::running();
    const Bytes first = KeyVault::randomBytes(32);
    ASSERT_EQ(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, first, "l").store,
              platform::Keychain::Store::secretService);
    testsupport::SmallDisk disk(64 * 1024);
    const fs::path dir = disk.path() / "data";
    fs::create_directories(dir);
    writeSealed(dir / "device-id.dat", "the id", second);
    const std::string sealed = fileText(dir / "device-id.dat");
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()))
            ;
    }
    {
        LocalStore store(dir);
        EXPECT_EQ(store.loadBlob("device-id"), std::nullopt);
        EXPECT_EQ(store.keyProblem(), KeyProblem::none);
        EXPECT_TRUE(store.hasBlob("device-id"));
    }
    EXPECT_EQ(fileText(dir / "device-id.dat"), sealed);
    EXPECT_FALSE(fs::exists(dir / "device-id.dat.unreadable-1"));
    EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::found);

    fs::remove(disk / "fill");
    EXPECT_EQ(LocalStore(dir).loadBlob("device-id"), "the id");
    EXPECT_EQ(platform::Keychain::findKeyFile(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::notFound);
}

// The local key kept in a second collection that stays locked since the keyring's start while
// the default one is open (GNOME Keyring leaves such a collection out of every search). Its
// offer to open it goes unanswered here (no prompter on this bus): the key reads as refused,
// never as absent, so no second key is made in the open collection and the sealed files wait
// for a start at which the collection opens.
TEST(LocalStoreKeyring, AKeyInACollectionStillLockedIsNeverMadeAgainInTheOpenOne)
{
    Keyring& keyring = freshKeyring();
    ScriptedPrompter& prompter = ScriptedPrompter::running();
    keyring.restartKeyring(Keyring::Login::locked);
    const SecretSchema schema = {"ostrel.Keychain", SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const Bytes key = KeyVault::randomBytes(32);
    {
        prompter.answerPassword("second-collection-password");
        GError* error = nullptr;
        SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                          nullptr, &error);
        ASSERT_NE(service, nullptr) << error->message;
        SecretCollection* second = secret_collection_create_sync(service, "Second", nullptr,
                                                                 SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
        ASSERT_NE(second, nullptr) << error->message;
        GHashTable* attributes = secret_attributes_build(&schema, "service", LocalStore::keychainService.data(),
                                                         "account", LocalStore::keychainAccount.data(), nullptr);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), 32, "application/octet-stream");
        SecretItem* item = secret_item_create_sync(second, &schema, attributes, "Ostrel (this computer)", value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error);
        ASSERT_NE(item, nullptr) << error->message;
        g_object_unref(item);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        g_object_unref(second);
        g_object_unref(service);
    }
    ASSERT_FALSE(prompter.expecting());
    keyring.restartKeyring(Keyring::Login::unlocked);   // the login collection open, "Second" locked
    TempDir dir;
    writeSealed(dir / "known-zoe.dat", "offline", key);
    const std::string sealed = fileText(dir / "known-zoe.dat");
    {
        LocalStore store(dir.path());
        EXPECT_EQ(store.loadBlob("known-zoe"), std::nullopt);
        EXPECT_EQ(store.keyProblem(), KeyProblem::refused);
        EXPECT_THROW(store.saveBlob("known-zoe", "other"), LocalKeyUnavailable);
    }
    EXPECT_EQ(platform::Keychain::find(LocalStore::keychainService, LocalStore::keychainAccount).status,
              platform::Keychain::Status::failed);
    EXPECT_FALSE(platform::Keychain::add(LocalStore::keychainService, LocalStore::keychainAccount, Bytes(32, 1), "l").ok);
    EXPECT_TRUE(localKeyItems().empty()) << "a second key was made in the open collection";
    EXPECT_EQ(fileText(dir / "known-zoe.dat"), sealed);

    keyring.stopKeyring();
    for (const auto& entry : fs::directory_iterator(keyring.keyringData() / "keyrings"))
        if (entry.path().filename().string().rfind("Second", 0) == 0)
            fs::remove(entry.path());
    keyring.startKeyring();
}
