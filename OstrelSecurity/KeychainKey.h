#pragma once
// The 32-byte local key in the keyring: fetched, or made on first use.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Keychain.h"

#include <optional>
#include <string_view>

namespace ostrel::security {

// The key and where it is kept; wiped when the value goes.
struct LocalKey {
    Bytes bytes;
    platform::Keychain::Store store = platform::Keychain::Store::secretService;

    LocalKey(Bytes b, platform::Keychain::Store s) : bytes(std::move(b)), store(s) {}
    LocalKey(const LocalKey&) = default;
    LocalKey(LocalKey&&) = default;
    LocalKey& operator=(const LocalKey&) = default;
    LocalKey& operator=(LocalKey&&) = default;
    ~LocalKey();
};

class KeychainKey {
public:
    KeychainKey() = delete;

    static constexpr std::string_view label = "Ostrel (this computer)";

    // The stored key when it is exactly 32 bytes; a new random one, added, only when the
    // keyring says no item exists and `ask` allows (making one may ask the person for a new
    // keyring's password). Nothing otherwise (locked, refused, damaged item), and the item is
    // left as it is, so files sealed under it open again once it can be read.
    static std::optional<LocalKey> loadOrCreate(std::string_view service, std::string_view account,
                                                platform::Keychain::Ask ask = platform::Keychain::Ask::yes);
    // Removes the item; failures are ignored.
    static void remove(std::string_view service, std::string_view account);
};

} // namespace ostrel::security
