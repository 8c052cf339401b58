#pragma once
// A signed-in session over a real vault file in the test's own folder, the workspace over it,
// and a team policy double, for the workspace tests.

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/AuditLog.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace ostrel::core::testing {

inline const Bytes StoreKey(32, 0x5a);
inline const Bytes UserKey(32, 0xa5);

struct VaultHome {
    testsupport::TempDir folder{"ostrel-workspace"};
    std::shared_ptr<data::SupabaseClient> db =
        std::make_shared<data::SupabaseClient>(data::SupabaseConfig("https://demo.invalid", "demo-key"));
    data::Profile profile{data::Guid::random(), "ann@example.test", "Ann", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};
    std::filesystem::path path = AppSession::vaultPathFor(folder.path(), profile.userId);
    std::unique_ptr<AppSession> session;
    std::unique_ptr<Workspace> ws;
    int notified = 0;

    // With `withVault` false the person is signed in but has no vault file.
    explicit VaultHome(std::optional<data::Org> org = std::nullopt, std::string role = "owner", bool withVault = true)
    {
        session = std::make_unique<AppSession>(db->config(), db, folder.path(), StoreKey, AppSession::openVaultFile);
        if (withVault)
            vault::VaultStore::create(path, std::make_shared<vault::VaultData>(), UserKey,
                                      security::KeyVault::newRecoveryKey());
        session->signInLocally(profile, std::move(org), std::move(role), UserKey);
        ws = std::make_unique<Workspace>(*session, "test-computer");
        ws->onChange([this] { ++notified; });
    }

    // The vault file as another opening of it reads it now.
    std::shared_ptr<vault::VaultData> reopened() const
    {
        auto store = vault::VaultStore::open(path, UserKey);
        if (!store)
            throw std::runtime_error("the vault file does not open");
        return store->data();
    }
    // Writes what waits for the delayed save, then reads the file.
    std::shared_ptr<vault::VaultData> flushedAndReopened() const
    {
        session->vault()->flush();
        return reopened();
    }
    vault::VaultData& live() const { return *session->vault()->data(); }
};

// Saves fail while this lives: the vault's folder is read-only, and since the superuser
// passes mode checks, the save's temporary file name is taken by a folder as well.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const std::filesystem::path& vaultPath)
        : m_folder(vaultPath.parent_path()), m_blocker(vaultPath.string() + ".tmp")
    {
        std::filesystem::create_directory(m_blocker);
        ::chmod(m_folder.c_str(), 0500);
    }
    ~UnwritableFolder()
    {
        ::chmod(m_folder.c_str(), 0700);
        std::filesystem::remove(m_blocker);
    }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_blocker;
};

// A team policy whose shared items, grants and allowed rights a test sets.
struct TeamDouble : TeamRights {
    data::Guid org = data::Guid::random();
    bool member = true;
    bool readOnly = false;
    std::set<std::pair<std::string, data::Guid>> granted;
    std::set<std::tuple<std::string, data::Guid, std::string>> allowed;

    data::Guid orgId() const override { return org; }
    bool isMember() const override { return member; }
    bool isReadOnly() const override { return readOnly; }
    bool canUseShared(std::string_view kind, const data::Guid& id, std::string_view right) const override
    {
        return allowed.count({std::string(kind), id, std::string(right)}) > 0;
    }
    bool grants(std::string_view kind, const data::Guid& id) const override
    {
        return granted.count({std::string(kind), id}) > 0;
    }
};

inline std::vector<std::string> events(const std::vector<data::AuditEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& entry : entries)
        out.push_back(entry.event);
    return out;
}

} // namespace ostrel::core::testing
