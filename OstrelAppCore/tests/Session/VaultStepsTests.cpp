// The vault steps of the application session on real vault files: unlocking, a new vault with
// its recovery key, recovery, and the vault password change with the account key pair in the
// profile (on the stand-in).

#include "SignInFixture.h"

#include "OstrelPlatform/Files.h"
#include "OstrelVault/VaultStore.h"

#include <regex>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::test;
namespace fs = std::filesystem;

namespace {

const std::string Ann = "ann@example.test";

void failSaves(const std::shared_ptr<SessionVault>& vault)
{
    vault->onSaveStep([](vault::VaultStore::SaveStep) { throw vault::VaultSaveError("The disk is full."); });
}

std::vector<fs::path> setAside(const fs::path& vaultFile)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(vaultFile.parent_path()))
        if (entry.path().filename().string().starts_with(vaultFile.filename().string() + ".replaced-"))
            found.push_back(entry.path());
    return found;
}

} // namespace

TEST(VaultSteps, EachUnlockOutcomeHasItsSentence)
{
    SignInFixture f;
    EXPECT_EQ(failureOf([&] { f.session->unlockVault(Password); }).message(), "Sign in first.");
    f.signUp(Ann);
    f.session->signIn(Ann, Password);
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Missing);

    struct Case { const char* name; std::function<void()> prepare; const char* message; int status; };
    const fs::path path = f.session->vaultPath();
    const Case cases[] = {
        {"no vault", [] {}, "This computer has no vault for this account yet.", 404},
        {"wrong password", [&] { f.makeVault(f.session->userId(), Bytes(32, 9)); }, "That isn't this vault's password.", 401},
        {"damaged", [&] { platform::Files::writeAtomic(path, std::string_view("{\"format\":\"no\"")); }, "", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto error = failureOf([&] { f.session->unlockVault(Password); });
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.code(), "vault");
        if (*c.message)
            EXPECT_EQ(error.message(), c.message);
        else
            EXPECT_FALSE(error.message().empty());
        EXPECT_EQ(f.session->vault(), nullptr);
    }

    fs::remove(path);
    f.makeVault(f.session->userId(), vaultKeyOf(Ann, "the vault password"));
    f.session->unlockVault("the vault password");
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_FALSE(f.session->holdsAccountPassword());
    EXPECT_EQ(security::KeyVault::fromBase64(f.session->store().load()->vaultKeyB64), vaultKeyOf(Ann, "the vault password"));
    EXPECT_TRUE(f.session->verifyVaultPassword("the vault password"));
    EXPECT_FALSE(f.session->verifyVaultPassword(Password));
    EXPECT_FALSE(f.session->verifyVaultPassword(""));
}

TEST(VaultSteps, UnlockingOfflineRemembersNothing)
{
    SignInFixture f;
    const data::Guid id = data::Guid::random();
    data::Profile profile{id, Ann, "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    f.makeVault(id, vaultKeyOf(Ann));
    f.session->signInLocally(profile, std::nullopt, "owner", Bytes(32, 3));
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
    EXPECT_FALSE(f.session->verifyVaultPassword(Password));
    f.session->unlockVault(Password);
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_FALSE(f.session->hasRememberedSession());
}

TEST(VaultSteps, ANewVaultReplacesAnOldFileWhichSurvivesSetAside)
{
    SignInFixture f;
    f.signUp(Ann);
    f.session->signIn(Ann, Password);
    const fs::path path = f.session->vaultPath();
    f.makeVault(f.session->userId(), Bytes(32, 4));   // an old vault nobody can open any more
    f.session->openAccount();
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Locked);

    f.session->setVaultPassword("new vault password");
    EXPECT_EQ(security::KeyVault::fromBase64(f.session->store().load()->vaultKeyB64), vaultKeyOf(Ann, "new vault password"));
    EXPECT_FALSE(f.session->needsNewVault());
    auto seed = std::make_shared<vault::VaultData>();
    seed->settings["from"] = "seed";
    f.session->startNewVault(seed);
    EXPECT_TRUE(f.session->needsNewVault());
    EXPECT_THROW(f.session->commitNewVault(), NoVaultToCreate);
    const std::string first = f.session->beginRecoveryKey();
    EXPECT_EQ(f.session->beginRecoveryKey(), first);
    f.session->startNewVault(seed);
    EXPECT_EQ(f.session->pendingRecoveryKey(), std::nullopt);
    const std::string recoveryKey = f.session->beginRecoveryKey();
    EXPECT_NE(recoveryKey, first);

    f.session->commitNewVault();
    EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    EXPECT_FALSE(f.session->needsNewVault());
    EXPECT_EQ(f.session->pendingRecoveryKey(), std::nullopt);
    EXPECT_FALSE(f.session->holdsAccountPassword());
    const auto aside = setAside(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(vault-[0-9a-f]{32}\.ovault\.replaced-\d{8}-\d{6})")));
    EXPECT_NE(vault::VaultStore::open(aside[0], Bytes(32, 4)), nullptr);
    const auto reopened = vault::VaultStore::open(path, vaultKeyOf(Ann, "new vault password"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->data()->settings.at("from"), "seed");
    EXPECT_NE(vault::VaultStore::openWithRecovery(path, recoveryKey), nullptr);
}

TEST(VaultSteps, ANewVaultIsNotMadeWhileTheOpenOneCannotSave)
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
    failSaves(open);
    f.session->startNewVault(nullptr);
    f.session->beginRecoveryKey();
    EXPECT_THROW(f.session->commitNewVault(), vault::VaultSaveError);
    EXPECT_EQ(f.session->vault(), open);
    EXPECT_TRUE(f.session->needsNewVault());
    EXPECT_TRUE(setAside(open->path()).empty());
}

TEST(VaultSteps, RecoveryWithTheKeyTypedLooselyOrAnEarlierPasswordKeepsTheRecoverySeal)
{
    struct Case { const char* name; std::function<std::string(const std::string& key)> typed; };
    const Case cases[] = {
        {"recovery key, lower case, blanks, 0 for O and 1 for I",
         [](const std::string& key) {
             std::string loose;
             for (char c : key)
                 loose += c == 'O' ? '0' : c == 'I' ? '1' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return " " + loose + "\n";
         }},
        {"earlier vault password", [](const std::string&) { return std::string("the old vault password"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInFixture f;
        f.signUp(Ann);
        f.session->signIn(Ann, Password);
        const std::string recoveryKey = security::KeyVault::newRecoveryKey();
        vault::VaultStore::create(f.session->vaultPath(), std::make_shared<vault::VaultData>(),
                                  vaultKeyOf(Ann, "the old vault password"), recoveryKey);
        f.session->openAccount();
        ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
        EXPECT_TRUE(f.session->canRecoverVault());

        EXPECT_FALSE(f.session->recoverVault(""));   // no key held yet
        f.session->setVaultPassword("the new vault password");
        EXPECT_FALSE(f.session->recoverVault(""));
        EXPECT_FALSE(f.session->recoverVault("not it"));
        EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Locked);
        ASSERT_TRUE(f.session->recoverVault(c.typed(recoveryKey)));
        EXPECT_EQ(f.session->vaultStatus(), VaultStatus::Open);
        EXPECT_NE(vault::VaultStore::open(f.session->vaultPath(), vaultKeyOf(Ann, "the new vault password")), nullptr);
        EXPECT_NE(vault::VaultStore::openWithRecovery(f.session->vaultPath(), recoveryKey), nullptr);
        EXPECT_EQ(vault::VaultStore::open(f.session->vaultPath(), vaultKeyOf(Ann, "the old vault password")), nullptr);
    }
}

namespace {

// Ann with an account key pair in her profile, sealed under her vault key, and her vault open.
struct WithKeys : SignInFixture {
    security::UserKeys keys = security::KeyVault::newUserKeys();
    std::string recoveryKey = security::KeyVault::newRecoveryKey();
    fs::path path;

    WithKeys()
    {
        signUp(Ann);
        session->signIn(Ann, Password);
        db()->update("profiles", profileFilter(),
                     data::JSONValue::obj({{"public_key", security::KeyVault::base64(keys.publicKey)},
                                           {"enc_private_key", security::KeyVault::lockPrivateKey(keys, vaultKeyOf(Ann))}}));
        path = session->vaultPath();
        vault::VaultStore::create(path, std::make_shared<vault::VaultData>(), vaultKeyOf(Ann), recoveryKey);
        session->openAccount();
    }
    std::string sealedKey()
    {
        const auto own = db()->rpc("own_profile", data::JSONValue(data::JSONObject{}));
        return data::Profile::fromJson(own->arrayValue()->front()).encPrivateKey.value();
    }
    std::string profileFilter() { return "select=user_id&user_id=eq." + session->userId().description(); }
};

} // namespace

TEST(VaultSteps, AVaultPasswordChangeReSealsTheFileTheKeysAndTheRememberedSignIn)
{
    WithKeys f;
    ASSERT_EQ(f.session->vaultStatus(), VaultStatus::Open);
    ASSERT_EQ(f.session->keys(), f.keys);
    const std::string before = f.sealedKey();

    const auto wrong = failureOf([&] { f.session->changeVaultPassword("not it", "another vault password"); });
    EXPECT_EQ(wrong.message(), "The current vault password isn't right.");
    EXPECT_EQ(wrong.code(), "invalid_credentials");
    EXPECT_EQ(f.sealedKey(), before);

    f.session->changeVaultPassword(Password, "another vault password");
    const Bytes fresh = vaultKeyOf(Ann, "another vault password");
    EXPECT_EQ(security::KeyVault::unlockPrivateKey(*f.session->profile()->publicKey, f.sealedKey(), fresh), f.keys);
    EXPECT_NE(vault::VaultStore::open(f.path, fresh), nullptr);
    EXPECT_EQ(vault::VaultStore::open(f.path, vaultKeyOf(Ann)), nullptr);
    EXPECT_NE(vault::VaultStore::openWithRecovery(f.path, f.recoveryKey), nullptr);
    EXPECT_EQ(security::KeyVault::fromBase64(f.session->store().load()->vaultKeyB64), fresh);
    EXPECT_TRUE(f.session->verifyVaultPassword("another vault password"));
    EXPECT_FALSE(f.session->verifyVaultPassword(Password));
    // The account password is untouched.
    EXPECT_NO_THROW(f.db()->checkPassword(Ann, security::KeyVault::derive(Ann, Password, security::KdfParams::current).authPassword));
}

TEST(VaultSteps, EachRefusedVaultPasswordChangeLeavesFileAndKeyAsTheyWere)
{
    WithKeys f;
    const std::string before = f.sealedKey();
    const auto unchanged = [&] {
        EXPECT_EQ(f.sealedKey(), before);
        EXPECT_NE(vault::VaultStore::open(f.path, vaultKeyOf(Ann)), nullptr);
        EXPECT_TRUE(f.session->verifyVaultPassword(Password));
    };

    // The backend lets no row of the profile change.
    f.backend.sql("drop policy profiles_write_own on public.profiles");
    const auto conflict = failureOf([&] { f.session->changeVaultPassword(Password, "another one"); });
    EXPECT_EQ(conflict.message(), "Couldn't save your keys under the new password.");
    EXPECT_EQ(conflict.status(), 409);
    unchanged();
    f.backend.sql("create policy profiles_write_own on public.profiles for update to authenticated "
                  "using (user_id = auth.uid()) with check (user_id = auth.uid())");

    // The file cannot be re-sealed: the old sealed key is written back.
    failSaves(f.session->vault());
    EXPECT_THROW(f.session->changeVaultPassword(Password, "another one"), vault::VaultSaveError);
    f.session->vault()->onSaveStep(nullptr);
    unchanged();
    f.session->vault()->save();   // what a later save writes is still sealed for the held key
    unchanged();

    // Nor can the old sealed key be written back: the person is told to finish the change.
    f.backend.sql("create function public.no_undo() returns trigger language plpgsql as $$ begin "
                  "if new.enc_private_key = '" + before + "' then raise exception 'no'; end if; return new; end $$");
    f.backend.sql("create trigger no_undo before update on public.profiles for each row execute function public.no_undo()");
    failSaves(f.session->vault());
    const auto half = failureOf([&] { f.session->changeVaultPassword(Password, "another one"); });
    EXPECT_EQ(half.code(), "vault_password_half_changed");
    EXPECT_TRUE(f.session->verifyVaultPassword(Password));
    f.session->vault()->onSaveStep(nullptr);
    f.session->changeVaultPassword(Password, "another one");
    EXPECT_EQ(security::KeyVault::unlockPrivateKey(*f.session->profile()->publicKey, f.sealedKey(),
                                                   vaultKeyOf(Ann, "another one")),
              f.keys);
    EXPECT_NE(vault::VaultStore::open(f.path, vaultKeyOf(Ann, "another one")), nullptr);
}

TEST(VaultSteps, WithoutAnOpenVaultThereIsNoPasswordToChange)
{
    SignInFixture f;
    f.signUp(Ann);
    f.session->signIn(Ann, Password);
    EXPECT_EQ(failureOf([&] { f.session->changeVaultPassword(Password, "x"); }).message(), "Unlock the vault first.");
}
