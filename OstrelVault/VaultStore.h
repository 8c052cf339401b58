#pragma once
// The open vault: one encrypted file per person, written whole on every save.
//
// The file is one compact JSON object {"format":"ostrel-vault","v":1,"id","pw","rk","body"}:
// a 32-byte data key sealed under the password's vault key ("pw") and under the recovery key
// ("rk"), and the body, the gzip (level 1) of VaultData::toJson() sealed under the data key.
// A save writes path.tmp (0600, fsynced), keeps the old file as path.bak, fsyncs the folder,
// renames the temporary over path and fsyncs the folder again, so a crash at any point leaves
// a file that opens with either the old or the new contents.
//
// Threads: any thread may call any operation; they are serialised by one recursive lock,
// which also guards the held VaultData. Whoever changes data() holds lock() while doing so,
// because the debounced save serialises the same object on the store's own queue. A change
// counts as saved only once a save of it has succeeded: a failed background save is retried,
// and flush() throws what the last attempt met.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelVault/VaultData.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::vault {

// A vault file that cannot be opened for what it holds; what() is the message.
class VaultFileError : public ostrel::Error {
public:
    explicit VaultFileError(const std::string& message) : Error(message) {}
    std::string message() const { return what(); }
    friend bool operator==(const VaultFileError& a, const VaultFileError& b) { return a.message() == b.message(); }

    static constexpr const char* damaged = "The vault file is damaged.";
    static constexpr const char* notAVault = "That isn't a Ostrel vault file.";
    static constexpr const char* newer = "This vault was made by a newer Ostrel. Update Ostrel to open it.";
    static constexpr const char* mismatch = "The vault file is damaged: its contents don't match.";
};

// A save that could not be made; the vault file on disk is as it was before it.
class VaultSaveError : public ostrel::Error {
public:
    using Error::Error;
};

class VaultStore : public std::enable_shared_from_this<VaultStore> {
public:
    // The file's outer object. Absent optionals are left out of json(); a save fills them all.
    struct Envelope {
        std::optional<std::string> format;
        int64_t v = 0;
        std::optional<std::string> id;
        std::optional<std::string> pw;
        std::optional<std::string> rk;
        std::optional<std::string> body;
        data::JSONValue json() const;
    };

    // The points between the file steps of a save, for fault-injection tests.
    enum class SaveStep : uint8_t { TemporaryWritten, BackupKept, Renamed };

    static constexpr std::chrono::milliseconds saveDelay{1500};
    static constexpr size_t bodyLimit = size_t{1} << 30;

    // folder / "vault-<32 hex digits>.ovault"
    static std::filesystem::path pathFor(const std::filesystem::path& folder, const Guid& userId);
    static bool exists(const std::filesystem::path& path);

    // A new vault with a fresh data key, saved before it is returned. Throws NotARecoveryKey
    // (nothing written) or what save() throws.
    static std::shared_ptr<VaultStore> create(const std::filesystem::path& path, std::shared_ptr<VaultData> data,
                                              ByteView vaultKey, std::string_view recoveryKey);
    // nullptr when the key does not open the data key (a wrong password is no error); throws
    // platform::FileError when the file cannot be read and VaultFileError for its contents.
    // Opening never writes.
    static std::shared_ptr<VaultStore> open(const std::filesystem::path& path, ByteView vaultKey);
    static std::shared_ptr<VaultStore> openWithRecovery(const std::filesystem::path& path,
                                                        std::string_view recoveryKey);

    ~VaultStore();
    VaultStore(const VaultStore&) = delete;
    VaultStore& operator=(const VaultStore&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const std::string& id() const { return m_id; }
    std::shared_ptr<VaultData> data() const;
    // Held by every writer of data() for the whole change.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(m_gate); }

    // Writes the whole vault now. Throws VaultSaveError or platform::FileError; the file on disk
    // is then unchanged and the change stays pending for the next save or flush.
    void save();
    // Writes 1.5 seconds after the last of a burst of calls, on the store's queue.
    void saveSoon();
    // Writes now when a change is pending; throws what save() throws.
    void flush();
    bool hasPendingChanges() const;
    void replace(std::shared_ptr<VaultData> data);
    // Seals the same data key under a new vault key; kept in memory even if the save fails.
    void rekey(ByteView newVaultKey);
    // Throws NotARecoveryKey, changing nothing, for a text that is not a recovery key.
    void newRecoveryKey(std::string_view recoveryKey);

    void onSaveStep(std::function<void(SaveStep)> hook);

    struct Token;   // makes the constructor reachable by make_shared only from inside
    VaultStore(const Token&, std::filesystem::path path, std::shared_ptr<VaultData> data, Bytes dataKey,
               std::string pw, std::string rk, std::string id);

private:
    static std::shared_ptr<VaultStore> openEnvelope(const std::filesystem::path& path,
                                                    const std::function<std::optional<Bytes>(const Envelope&)>& unseal);
    // Called with m_gate held once by `gate` (and perhaps more by the caller); returns with
    // `gate` released. The file steps run under m_fileMutex only, so writers are not held up
    // by compression and fsync.
    void write(std::unique_lock<std::recursive_mutex>& gate);
    void writeFile(const std::string& envelope);
    void runScheduledSave(uint64_t generation);
    void step(SaveStep reached);

    // Guards m_data (the pointer and the vault it points to), m_dataKey, m_pw, m_rk,
    // m_changeEpoch, m_soonGeneration, m_pending and m_retryDelay. Taken before
    // m_fileMutex, never after.
    mutable std::recursive_mutex m_gate;
    // Serialises the file steps of saves, in the order their contents were taken.
    std::mutex m_fileMutex;

    const std::filesystem::path m_path;
    const std::string m_id;
    std::shared_ptr<VaultData> m_data;
    Bytes m_dataKey;
    std::string m_pw;
    std::string m_rk;
    uint64_t m_changeEpoch = 0;                 // raised by every change handed to the store
    std::atomic<uint64_t> m_savedEpoch{0};      // the newest epoch a successful save covered
    uint64_t m_soonGeneration = 0;
    std::chrono::milliseconds m_retryDelay{0};
    platform::ScheduledTask m_pending;
    std::mutex m_hookMutex;   // guards m_stepHook; taken last of all
    std::function<void(SaveStep)> m_stepHook;
    std::unique_ptr<platform::SerialQueue> m_queue;
};

} // namespace ostrel::vault
