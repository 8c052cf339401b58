#pragma once
// The person's keyring: small secrets kept by the Secret Service (GNOME Keyring, KWallet)
// through libsecret. Where no Secret Service answers (a bare window manager, a headless
// machine) the secrets go to files, 0600 in a 0700 folder of their own, and one line in the
// system log says so.

#include "OstrelPlatform/Bytes.h"

#include <chrono>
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
    // The key file alone, whether or not a Secret Service answers: a key made there while the
    // keyring was away, to be moved into it.
    Lookup findKeyFile(std::string_view service, std::string_view account);
    void removeKeyFile(std::string_view service, std::string_view account);

    // $XDG_CONFIG_HOME/Ostrel/keyring: where key files go, apart from the data they protect.
    std::filesystem::path keyFileFolder();

    // Every call above runs on one thread of the keyring's own and is waited for at most the
    // time limit for a keyring that has not answered at all (a stuck daemon), or, once it has,
    // promptTimeLimit when the call may ask the person (its own unlock prompt is up for them; a
    // lookup with Ask::no or a removal never waits that long): past it, the caller goes on
    // as if the keyring had refused (find: failed; add: not ok), and while that call is still
    // out, later ones fail at once instead of queueing behind it. Any thread may call.
    inline constexpr std::chrono::milliseconds defaultTimeLimit{5000};
    inline constexpr std::chrono::milliseconds promptTimeLimit{120000};
    void setTimeLimit(std::chrono::milliseconds limit);
    // A descriptor whose readability ends any wait at once, as the time limit would (the
    // application's quit signals write to one); -1 for none.
    void setInterrupt(int fd);
} // namespace Keychain

} // namespace ostrel::platform
