#pragma once
// The person's keyring: small secrets kept by the Secret Service (GNOME Keyring, KWallet)
// through libsecret. Where no Secret Service answers (a bare window manager, a headless
// machine) the secrets go to files, 0600 in a 0700 folder of their own, and one line in the
// system log says so.

#include "OstrelPlatform/Bytes.h"

#include <filesystem>
#include <string_view>

namespace ostrel::platform {

namespace Keychain {
    enum class Store { secretService, keyFile };
    enum class Status {
        found,
        notFound,   // the store answered and holds no such item
        failed,     // locked, refused, or unreadable: the item may well exist
    };

    struct Lookup {
        Status status = Status::failed;
        Bytes data;   // the secret when found; the caller wipes it
        Store store = Store::secretService;
    };
    struct Added {
        bool ok = false;
        Store store = Store::secretService;
    };

    // Whether the keyring may ask the person (to open a locked keyring, or to make one).
    enum class Ask { yes, no };

    // An item is named by its service and account texts. `notFound` only once every
    // collection of the keyring is open: a locked one is opened first, when `ask` allows.
    Lookup find(std::string_view service, std::string_view account, Ask ask = Ask::yes);
    // Adds the item; never replaces one that exists, and adds nothing unless it is sure
    // there is none.
    Added add(std::string_view service, std::string_view account, ByteView data, std::string_view label);
    // Removes the item from the Secret Service and from the key files; any failure is ignored.
    void remove(std::string_view service, std::string_view account);

    // $XDG_CONFIG_HOME/Ostrel/keyring: where key files go, apart from the data they protect.
    std::filesystem::path keyFileFolder();
} // namespace Keychain

} // namespace ostrel::platform
