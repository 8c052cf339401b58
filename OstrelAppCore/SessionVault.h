#pragma once
// What the application session needs of the vault file: opening it with a key and writing a
// pending save. The session holds the open vault through this seam; the vault store plugs in
// behind it (an opener that gives the open store), so the session is built and tested before
// and apart from the vault file format.

#include "OstrelPlatform/Bytes.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace ostrel::core {

class SessionVault {
public:
    virtual ~SessionVault() = default;
    // Writes a pending delayed save now; throws the write failure.
    virtual void flush() = 0;
};

// Opens the vault file at `path` with `vaultKey`: nullptr when the key does not open it; throws
// an ostrel::Error saying why when the file cannot be read (a damaged file).
using VaultOpener =
    std::function<std::shared_ptr<SessionVault>(const std::filesystem::path& path, ByteView vaultKey)>;

} // namespace ostrel::core
