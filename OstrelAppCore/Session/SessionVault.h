#pragma once
// How the application session reaches the vault file: the open vault is the vault store
// itself, and opening goes through a replaceable opener so the session can be built over a
// given store in tests. AppSession::openVaultFile is the real one.

#include "OstrelPlatform/Bytes.h"
#include "OstrelVault/VaultStore.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace ostrel::core {

using SessionVault = vault::VaultStore;

// Opens the vault file at `path` with `vaultKey`: nullptr when the key does not open it; throws
// an ostrel::Error saying why when the file cannot be read (a damaged file).
using VaultOpener =
    std::function<std::shared_ptr<SessionVault>(const std::filesystem::path& path, ByteView vaultKey)>;

} // namespace ostrel::core
