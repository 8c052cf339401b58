#pragma once
// Downloads that are used only once they are proven to be the pinned file: https only, stopped
// as soon as they pass the pinned size, and checked for size and SHA-256 before anything reads
// them. From a checked archive only the one wanted regular file is taken; an archive holding
// an absolute or ".." path, a link leading out of it, or a setuid or setgid member is refused
// whole. Shared by every installer of outside programs.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::platform {

// A download or archive that failed its check; what() names the program and what failed.
class DownloadCheckError : public ostrel::Error {
public:
    using Error::Error;
};

struct DownloadPin {
    std::string url;                 // https only
    int64_t size = 0;                // bytes, exactly
    std::string sha256;              // lower- or upper-case hex
};

// Collects one download into `file` (created 0600, never over an existing file).
class VerifiedDownload {
public:
    // `name` is what the sentences call the download ("the Codex CLI"). Refuses a pin whose
    // address is not https or whose digest is not 64 hex digits.
    VerifiedDownload(DownloadPin pin, std::filesystem::path file, std::string name);
    ~VerifiedDownload();
    VerifiedDownload(const VerifiedDownload&) = delete;
    VerifiedDownload& operator=(const VerifiedDownload&) = delete;

    // Throws DownloadCheckError as soon as the bytes pass the pinned size.
    void append(ByteView bytes);
    // Checks size and digest and syncs the file; throws DownloadCheckError when either differs.
    void finish();
    int64_t received() const { return m_received; }

private:
    struct Hash;
    DownloadPin m_pin;
    std::filesystem::path m_file;
    std::string m_name;
    int m_fd = -1;
    int64_t m_received = 0;
    std::unique_ptr<Hash> m_hash;
};

namespace Archive {
    // Takes the regular file at `member` (a relative path inside the archive, "./" ignored)
    // out of a tar archive, compressed or not, into `destination`, which must not exist yet;
    // it gets mode 0755 (0644 when the member is not executable). Throws DownloadCheckError
    // (naming `name`) when the archive is unreadable, holds an unsafe member, or lacks the
    // file; nothing is left at `destination` then.
    void extractOne(const std::filesystem::path& archive, std::string_view member,
                    const std::filesystem::path& destination, const std::string& name);
} // namespace Archive

} // namespace ostrel::platform
