#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelSecurity/KeyVault.h"

#include "testsupport/Backend.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;
using data::JSONValue;
using data::SupabaseError;

namespace {

const Bytes StoreKey(32, 0x5a);
const Bytes UserKey(32, 0xa5);

data::Profile profileOf(const std::string& email, Guid id = Guid::random())
{
    return data::Profile{id, email, "Person", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

data::AuthSession backendSession(const std::string& userId, std::optional<std::string> email)
{
    data::AuthSession session;
    session.accessToken = "access";
    session.refreshToken = "refresh";
    session.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    session.user.id = userId;
    session.user.email = std::move(email);
    return session;
}

// A real vault file opened with `key`.
std::shared_ptr<SessionVault> newVault(const std::filesystem::path& path, ByteView key)
{
    return vault::VaultStore::create(path, std::make_shared<vault::VaultData>(), key,
                                     security::KeyVault::newRecoveryKey());
}

struct Fixture {
    testsupport::TempDir folder{"ostrel-session"};
    std::shared_ptr<data::SupabaseClient> db =
        std::make_shared<data::SupabaseClient>(data::SupabaseConfig("https://demo.invalid", "demo-key"));
    VaultOpener opener;
    std::unique_ptr<AppSession> session;

    explicit Fixture(VaultOpener open = {}) : opener(std::move(open))
    {
        session = std::make_unique<AppSession>(db->config(), db, folder.path(), StoreKey, opener);
    }
};

} // namespace

TEST(AppSession, StartsSignedOut)
{
    Fixture f;
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::None);
    EXPECT_EQ(f.session->signInMethod(), "password");
    EXPECT_EQ(f.session->email(), "");
    EXPECT_FALSE(f.session->hasRememberedSession());
    EXPECT_EQ(f.session->rememberedEmail(), std::nullopt);
    try {
        f.session->userId();
        FAIL() << "signed in";
    } catch (const SupabaseError& e) {
        EXPECT_EQ(e.message(), "Not signed in.");
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.code(), std::nullopt);
    }
    EXPECT_THROW(f.session->vaultPath(), SupabaseError);
    EXPECT_EQ(f.session->store().folder(), f.folder.path());
}

TEST(AppSession, IdentityPrefersTheBackendSessionAndFallsBackToTheProfile)
{
    Fixture f;
    const auto profile = profileOf("profile@example.test");
    const Guid backendId = Guid::random();

    f.db->setSession(backendSession("not-a-uuid", "backend@example.test"));
    EXPECT_THROW(f.session->userId(), SupabaseError);
    EXPECT_EQ(f.session->email(), "backend@example.test");

    f.session->signInLocally(profile, std::nullopt, "owner", UserKey);
    EXPECT_EQ(f.session->userId(), profile.userId);
    EXPECT_EQ(f.session->vaultPath(), f.folder.path() / ("vault-" + profile.userId.compact() + ".ovault"));

    f.db->setSession(backendSession(backendId.description(), std::nullopt));
    EXPECT_EQ(f.session->userId(), backendId);
    EXPECT_EQ(f.session->email(), "profile@example.test");
}

TEST(AppSession, KnownNamesAndProviderNames)
{
    EXPECT_EQ(AppSession::knownName(" ABC "), "known-BA7816BF8F01CFEA414140DE");
    EXPECT_EQ(AppSession::knownName("abc"), "known-BA7816BF8F01CFEA414140DE");
    EXPECT_EQ(AppSession::knownName("\tabc"), "known-BA7816BF8F01CFEA414140DE");
    EXPECT_EQ(AppSession::knownName("Ann@Example.test").size(), 30u);
    EXPECT_NE(AppSession::knownName("ann@example.test"), AppSession::knownName("bob@example.test"));

    struct Case { const char* method; const char* name; };
    const Case cases[] = {{"azure", "Microsoft"}, {"google", "Google"}, {"github", "GitHub"}, {"apple", "Apple"},
                          {"Azure", "Azure"}, {"sso", "sso"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(AppSession::providerName(c.method), c.name) << c.method;
}

TEST(AppSession, SetAsideMovesUnderATimeStampedNameAndReplaces)
{
    testsupport::TempDir folder;
    const auto file = folder / "vault-1.ovault";
    // Something already lies at every name the next few seconds can give; it is replaced.
    const std::time_t now = std::time(nullptr);
    for (int ahead = 0; ahead < 5; ++ahead) {
        const std::time_t then = now + ahead;
        std::tm local{};
        localtime_r(&then, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        platform::Files::writeAtomic(folder / (std::string("vault-1.ovault.replaced-") + stamp),
                                     std::string_view("in the way"));
    }
    platform::Files::writeAtomic(file, std::string_view("old vault"));
    const auto target = AppSession::setAside(file, "replaced");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(platform::Regex(R"(vault-1\.ovault\.replaced-\d{8}-\d{6})").matches(target.filename().string()))
        << target;
    EXPECT_EQ(platform::Files::readText(target), "old vault");

    EXPECT_THROW(AppSession::setAside(folder / "missing", "replaced"), platform::FileError);
}

TEST(AppSession, SignedInForTestsWritesTheIdentityRecordTwice)
{
    Fixture f;
    const auto profile = profileOf("Ann@Example.test");
    f.session->signInLocally(profile, std::nullopt, "owner", UserKey);
    const auto expected = JSONValue::obj({{"profile", profile.json()}, {"role", "owner"}}).text();
    EXPECT_EQ(f.session->store().loadBlob("identity"), expected);
    EXPECT_EQ(f.session->store().loadBlob(AppSession::knownName("ann@example.test")), expected);
    EXPECT_EQ(f.session->role(), "owner");
    // Nobody signed in to the backend: nothing to remember yet.
    EXPECT_FALSE(f.session->hasRememberedSession());

    const data::Org org{Guid::random(), "Acme", profile.userId, data::Timestamp::now()};
    f.session->signInLocally(profile, org, "admin", UserKey);
    const auto identity = JSONValue::parse(*f.session->store().loadBlob("identity"));
    ASSERT_TRUE(identity.objectValue());
    const auto& members = identity.objectValue()->members;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "profile");
    EXPECT_EQ(members[1].key, "org");
    EXPECT_EQ(data::Org::fromJson(members[1].value), org);
    EXPECT_EQ(members[2].value.stringValue(), "admin");
}

TEST(AppSession, OpeningTheVaultGivesItsStatus)
{
    testsupport::TempDir elsewhere{"ostrel-vault"};
    auto opened = newVault(elsewhere / "vault.ovault", UserKey);
    enum class Answer { Opens, WrongKey, Damaged } answer = Answer::Opens;
    std::vector<Bytes> keysTried;
    const VaultOpener opener = [&](const std::filesystem::path&, ByteView key) -> std::shared_ptr<SessionVault> {
        keysTried.emplace_back(key.begin(), key.end());
        if (answer == Answer::Damaged)
            throw Error("This vault file is damaged.");
        return answer == Answer::Opens ? opened : nullptr;
    };
    const auto profile = profileOf("ann@example.test");

    {
        Fixture f(opener);
        f.session->signInLocally(profile, std::nullopt, "owner", UserKey);
        EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Missing);
        EXPECT_TRUE(keysTried.empty());
    }
    struct Case { const char* name; Answer answer; VaultStatus status; std::string error; };
    const Case cases[] = {
        {"opens", Answer::Opens, VaultStatus::Open, ""},
        {"key does not fit", Answer::WrongKey, VaultStatus::Locked, ""},
        {"damaged", Answer::Damaged, VaultStatus::Damaged, "This vault file is damaged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(opener);
        platform::Files::writeAtomic(AppSession::vaultPathFor(f.folder.path(), profile.userId), std::string_view("{}"));
        answer = c.answer;
        keysTried.clear();
        f.session->signInLocally(profile, std::nullopt, "owner", UserKey);
        EXPECT_EQ(f.session->vaultStatus(), c.status);
        EXPECT_EQ(f.session->vaultError(), c.error);
        EXPECT_EQ(f.session->vault() != nullptr, c.status == VaultStatus::Open);
        EXPECT_EQ(keysTried, std::vector<Bytes>{UserKey});
    }
    // Without a way to open vault files an existing one stays locked.
    Fixture plain;
    platform::Files::writeAtomic(AppSession::vaultPathFor(plain.folder.path(), profile.userId), std::string_view("{}"));
    plain.session->signInLocally(profile, std::nullopt, "owner", UserKey);
    EXPECT_EQ(plain.session->vaultStatus(), VaultStatus::Locked);
}

TEST(AppSession, SignOutFlushesForgetsAndKeepsOnlyTheKnownRecord)
{
    Fixture f(AppSession::openVaultFile);
    const auto profile = profileOf("ann@example.test");
    const auto path = AppSession::vaultPathFor(f.folder.path(), profile.userId);
    newVault(path, UserKey);
    f.session->signInLocally(profile, std::nullopt, "owner", UserKey);
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    // A change waiting for the delayed save is written by the sign-out.
    {
        auto gate = f.session->vault()->lock();
        f.session->vault()->data()->settings["audit.filters"] = "kept";
        f.session->vault()->saveSoon();
    }
    f.session->store().save(security::RememberedSession("ann@example.test", profile.userId.description(), "r", "k"));
    ASSERT_TRUE(f.session->hasRememberedSession());

    f.session->signOut(core::UnsavedChanges::Keep);
    const auto reopened = vault::VaultStore::open(path, UserKey);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->data()->settings.at("audit.filters"), "kept");
    EXPECT_EQ(f.session->vault(), nullptr);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::None);
    EXPECT_FALSE(f.session->hasRememberedSession());
    EXPECT_EQ(f.session->role(), "");
    EXPECT_FALSE(f.session->offline());
    EXPECT_EQ(f.session->profile(), std::nullopt);
    EXPECT_THROW(f.session->userId(), SupabaseError);
    EXPECT_EQ(f.session->store().loadBlob("identity"), std::nullopt);
    EXPECT_TRUE(f.session->store().loadBlob(AppSession::knownName("ann@example.test")).has_value());
    EXPECT_EQ(f.db->session(), std::nullopt);
}

TEST(AppSession, ATokenRefreshRewritesTheRememberedSignInOnlyWhileAKeyIsHeld)
{
    testsupport::Backend backend;
    testsupport::TempDir folder;
    auto db = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    AppSession session(db->config(), db, folder.path(), StoreKey);

    const auto answer = db->send("POST", "/auth/v1/signup",
                                 JSONValue::obj({{"email", "ann@example.test"}, {"password", "correct horse"}}));
    const auto first = db->setSession(data::SupabaseClient::parseSession(*answer));
    const auto second = db->refresh(first.refreshToken);
    EXPECT_FALSE(session.hasRememberedSession());

    const Guid userId = *Guid::parse(second.user.id);
    session.signInLocally(profileOf("ann@example.test", userId), std::nullopt, "owner", UserKey);
    const auto third = db->refresh(second.refreshToken);
    const auto remembered = session.store().load();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->email, "ann@example.test");
    EXPECT_EQ(remembered->userId, third.user.id);
    EXPECT_EQ(remembered->refreshToken, third.refreshToken);
    EXPECT_NE(remembered->refreshToken, second.refreshToken);
    EXPECT_EQ(remembered->vaultKeyB64, security::KeyVault::base64(UserKey));
    EXPECT_EQ(session.rememberedEmail(), "ann@example.test");
}

TEST(AppSession, TheDemoSessionTouchesNeitherTheDataFolderNorTheKeyring)
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    const std::filesystem::path realFolder = std::filesystem::path(dataHome) / "Ostrel";
    testsupport::TempDir demoFolder{"ostrel-demo"};
    {
        AppSession demo(data::SupabaseConfig("https://demo.invalid", "demo"), nullptr, demoFolder.path(), StoreKey);
        const data::Profile profile = profileOf("demo@demo.invalid");
        demo.signInLocally(profile, data::Org{Guid::random(), "Demo organisation", profile.userId, data::Timestamp::now()},
                              "owner", UserKey);
        EXPECT_EQ(demo.vaultStatus(), VaultStatus::Missing);
        EXPECT_EQ(demo.userId(), profile.userId);
        EXPECT_TRUE(demo.store().loadBlob("identity").has_value());
        demo.signOut(UnsavedChanges::Keep);
    }
    EXPECT_FALSE(std::filesystem::exists(demoFolder / "identity.dat"));
    EXPECT_FALSE(std::filesystem::exists(realFolder)) << "the demo wrote into " << realFolder;
}
