#pragma once
// This computer's small secrets: the remembered sign-in ("session.dat") and named text blobs
// ("<name>.dat") in the application's data folder, each sealed under one 32-byte local key
// that the keyring keeps. Any thread may use one store.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"
#include "OstrelSecurity/HomeKey.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::security {

// What lets the app resume without asking for the password. The vault key is wiped when the
// value goes.
struct RememberedSession {
    std::string email;          // "Email"; empty when the backend's session carries none
    std::string userId;         // "UserId"
    std::string refreshToken;   // "RefreshToken"
    std::string vaultKeyB64;    // "VaultKeyB64": standard base64; empty when not remembered

    RememberedSession(std::string e, std::string u, std::string r, std::string v)
        : email(std::move(e)), userId(std::move(u)), refreshToken(std::move(r)), vaultKeyB64(std::move(v)) {}
    RememberedSession(const RememberedSession&) = default;
    RememberedSession(RememberedSession&&) = default;
    RememberedSession& operator=(const RememberedSession&) = default;
    RememberedSession& operator=(RememberedSession&&) = default;
    ~RememberedSession();
    bool operator==(const RememberedSession&) const = default;
};

// The local key could not be fetched or made: nothing was written.
class LocalKeyUnavailable : public ostrel::Error {
public:
    LocalKeyUnavailable() : Error("Ostrel couldn't use its key in the keyring.") {}
};

// A file of the store could not be written, or a blob name is not usable as a file name.
class LocalStoreError : public ostrel::Error {
public:
    using Error::Error;
};

class LocalStore {
public:
    static constexpr std::string_view keychainService = "ostrel.app";
    static constexpr std::string_view keychainAccount = "local-store-key";
    // This computer's id: kept by sign-out, and never written again while its file is there.
    static constexpr std::string_view deviceIdBlob = "device-id";

    // `folder` absent: defaultFolder(). `key` absent: the keyring's local key, fetched on the
    // first read or write, not before.
    explicit LocalStore(std::optional<std::filesystem::path> folder = std::nullopt,
                        std::optional<Bytes> key = std::nullopt);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    static std::filesystem::path defaultFolder();
    std::filesystem::path folder() const { return m_file.parent_path(); }

    bool hasSession() const;
    // With no keyring (the local key in a key file), the vault key is left out: the person
    // types the vault password at each start.
    void save(const RememberedSession& session);
    std::optional<RememberedSession> load();
    void clear();

    // Names that would leave the folder or hide in a file name (path separators, "..",
    // control characters) are refused: saveBlob throws LocalStoreError, loadBlob gives
    // nothing, deleteBlob does nothing.
    void saveBlob(std::string_view name, std::string_view text);
    std::optional<std::string> loadBlob(std::string_view name);
    void deleteBlob(std::string_view name);
    // Removes every blob except the per-account ("known-"), team ("team-") and device-id ones.
    void clearBlobs();

    // Whether the local key sits in the keyring (asks for it if not yet fetched).
    bool remembersVaultKey();
    // Whether the key held came from a key file (no keyring answers for this home); false while
    // none is held. Asks for nothing.
    bool keptInFile();
    // Why the last fetch of the key gave none; none while the key is held or not yet asked.
    KeyProblem keyProblem();
    // Whether the key held was made this run for files sealed under one that is gone for good
    // (the keyring reset, its item removed): what they held can't be read. Asks for nothing.
    bool lostItsKey();
    // Whether the blob's file is there, whether or not it opens under the key.
    bool hasBlob(std::string_view name) const;

private:
    std::optional<LocalKey> key();
    void write(ByteView bytes, const std::filesystem::path& path, const LocalKey& key);
    std::optional<Bytes> read(const std::filesystem::path& path);
    std::optional<std::filesystem::path> blobPath(std::string_view name) const;
    void setAsideUnopenable(const std::filesystem::path& path, const LocalKey& key);

    std::filesystem::path m_file;
    // Asked with `mayAsk` false once the keyring refused the key: the person is asked once.
    std::function<HomeKey(bool mayAsk)> m_keySource;
    std::mutex m_lock;   // guards m_cachedKey, m_refused, m_problem, m_lostKey
    std::optional<LocalKey> m_cachedKey;
    bool m_refused = false;
    KeyProblem m_problem = KeyProblem::none;
    bool m_lostKey = false;
};

} // namespace ostrel::security
