#pragma once
// Encrypted backups of a whole vault, opened only with a backup password of the person's own.
//
// A backup file is one compact JSON object: {"format":"ostrel-backup","v":1,
// "cipher":"xchacha20poly1305","kdf":{"alg":"argon2id","ops":3,"memKib":65536,"salt"},"nonce",
// "sha256","data"}. "data" is base64 of the XChaCha20-Poly1305 (IETF) ciphertext, under the
// Argon2id key of the password, of the gzip (level 9) of {"createdAt","machine","vault"} where
// "vault" is VaultData::toJson() as one string. The header items format|v|cipher|alg|ops|
// memKib|salt|nonce are the associated data; "sha256" (upper-case hex of the ciphertext) is
// checked before any key is derived, so a file damaged in transit costs no Argon2id run.
// Files are named "Ostrel-backup-yyyyMMdd-HHmmss.obackup" in local time. Stateless; any thread.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"
#include "OstrelVault/VaultData.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::vault {

enum class BackupProblem : uint8_t { notABackup, damaged, wrongPassword, newerFormat };

class BackupError : public ostrel::Error {
public:
    BackupError(BackupProblem problem, const std::string& message) : Error(message), m_problem(problem) {}
    BackupProblem problem() const { return m_problem; }
    std::string message() const { return what(); }

private:
    BackupProblem m_problem;
};

// What an opened backup holds; `data` is a new vault owned by the caller.
struct BackupContents {
    std::shared_ptr<VaultData> data;
    Timestamp createdAt;
    std::string machine;
    VaultSummary summary;
};

struct MergeResult {
    int64_t added = 0;
    int64_t updated = 0;
    int64_t keptNewer = 0;
    bool operator==(const MergeResult&) const = default;
};

namespace XChaCha {
    class Failed : public ostrel::Error {
    public:
        Failed() : Error("The data could not be decrypted.") {}
    };
    // Throws Failed for a wrong length of nonce (24), key (32) or ciphertext (< 16) and for a
    // ciphertext, associated data or key that do not match.
    Bytes open(ByteView ciphertext, ByteView aad, ByteView nonce, ByteView key);
    // The same, decrypted where it stands: `text` becomes the plain text, or is left as it was.
    void openInPlace(Bytes& text, ByteView aad, ByteView nonce, ByteView key);
} // namespace XChaCha

class VaultBackup {
public:
    VaultBackup() = delete;

    struct Envelope {
        std::string format;
        int64_t v = 0;
        std::string cipher;
        std::string alg;
        int64_t ops = 0;
        int64_t memKib = 0;
        std::string salt;
        std::string nonce;
        std::string sha256;
        std::string data;

        Bytes aad() const;
        data::JSONValue json() const;
    };

    static constexpr const char* fileExtension = ".obackup";
    static constexpr const char* filePrefix = "Ostrel-backup-";

    // Blocks for an Argon2id run (64 MiB, three passes). Throws BackupError (wrongPassword,
    // "A backup needs a password.") for an empty password.
    static Bytes create(const VaultData& data, std::string_view password,
                        std::optional<Timestamp> now = std::nullopt, std::optional<std::string> machine = std::nullopt);
    // The same from the vault's JSON text, for callers that took it under a lock.
    static Bytes createFromJson(const std::string& vaultJson, std::string_view password,
                                std::optional<Timestamp> now = std::nullopt,
                                std::optional<std::string> machine = std::nullopt);
    // Throws BackupError with the problem and the sentence of the first check that fails. The
    // file's Argon2id settings are capped (a sentence names the cap broken); a cancel of
    // `cancel` during the derivation throws CancelledError at once and leaves the run to end.
    static BackupContents open(ByteView bytes, std::string_view password, const platform::CancelToken& cancel = {});
    // The largest backup file read (a vault's backup is far smaller).
    static constexpr size_t maxFileBytes = size_t{256} << 20;

    // Writes into `folder` (made when missing) under fileName(at), "-2", "-3", ... before the
    // extension when taken, through a ".part" file; the full path written. Throws FileError.
    static std::filesystem::path write(const std::filesystem::path& folder, ByteView bytes, Timestamp at);
    // Removes all but the `keep` newest backups of the folder; the number removed. Never fails.
    static int64_t prune(const std::filesystem::path& folder, int64_t keep);
    static std::string fileName(Timestamp at);
    // "Demo computer" when started with --demo; else the computer's pretty name, else the host name.
    static std::string machineName();
    static std::string hex(ByteView bytes);   // SHA-256, 64 upper-case hex digits

    // Folds `from` into `into` without removing anything from it; saves nothing.
    static MergeResult merge(VaultData& into, const VaultData& from);
};

namespace BackupPolicy {
    inline constexpr int64_t defaultKeep = 10;
    std::optional<double> interval(std::string_view schedule);   // seconds; daily, weekly
    bool due(std::string_view schedule, std::optional<Timestamp> last, Timestamp now);
    std::optional<std::string> warning(std::string_view schedule, std::optional<Timestamp> last, Timestamp now);
    std::string ago(double seconds);   // "36 hours", "2 days"
} // namespace BackupPolicy

} // namespace ostrel::vault
