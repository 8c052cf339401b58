#pragma once
// One local key per data folder, wherever it lives. A marker in the folder records where the
// key was made or found (the keyring, or a key file), so a start on which no keyring answers
// (a remote login, a bare X session) never makes a second key in a file for a home whose key is
// in the keyring, and everything sealed under the first stays readable. A key that a home only
// ever had in a file moves into the keyring at the first start that has one, the same bytes,
// so nothing needs sealing anew; files sealed under a second key made before the marker existed
// are sealed again under the keyring's, once.

#include "OstrelSecurity/KeychainKey.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::security {

enum class KeyProblem {
    none,
    refused,         // the keyring is there but did not give the key (locked, cancelled, late)
    keyringAbsent,   // no keyring answers, and this home's key lives in one
};

struct HomeKey {
    std::optional<LocalKey> key;
    KeyProblem problem = KeyProblem::none;
    // The key was made now for a folder that already held sealed files: the key they were sealed
    // under is gone for good (the keyring reset, the key file deleted), so none of them can open.
    bool replacesLostKey = false;
};

namespace HomeKeys {
    // The marker's file name in the data folder.
    inline constexpr std::string_view markerName = "local-key-place";

    // The key for the sealed files of `folder`, found, moved or made (made only when `ask`
    // allows) as the marker says.
    HomeKey find(const std::filesystem::path& folder, std::string_view service, std::string_view account,
                 platform::Keychain::Ask ask);
} // namespace HomeKeys

} // namespace ostrel::security
