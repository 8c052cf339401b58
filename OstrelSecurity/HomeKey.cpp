#include "OstrelSecurity/HomeKey.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"

#include <cerrno>
#include <sys/stat.h>
#include <syslog.h>

namespace ostrel::security::HomeKeys {

namespace fs = std::filesystem;
using platform::Keychain::Ask;
using platform::Keychain::Status;
using platform::Keychain::Store;

namespace {

constexpr std::string_view InKeyring = "keyring";
constexpr std::string_view InFile = "file";

// The place the marker names; a marker that names neither (damaged, written by hand) tells as
// little as none.
std::optional<std::string> marker(const fs::path& folder)
{
    try {
        if (auto text = platform::Files::readText(folder / std::string(markerName))) {
            std::string place = platform::Text::trimWhitespaceAndNewlines(*text);
            if (place == InKeyring || place == InFile)
                return place;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Whether the marker now names `place`.
bool mark(const fs::path& folder, std::string_view place)
{
    if (marker(folder) == place)
        return true;
    try {
        platform::Files::writeAtomic(folder / std::string(markerName), place, 0600);
        return true;
    } catch (const std::exception&) {
        // Without the marker the next start still finds the key where it is; only a start
        // without the keyring is less sure of where it lives.
        syslog(LOG_WARNING, "ostrel: could not record where the local key lives in %s", folder.c_str());
        return false;
    }
}

// Sealed files already in the folder: their key lives somewhere, even with no marker yet.
bool holdsSealedFiles(const fs::path& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".dat")
            return true;
    return false;
}

std::optional<LocalKey> usable(platform::Keychain::Lookup& found)
{
    WipeOnExit wipeFound(found.data);
    if (found.status != Status::found || found.data.size() != KeyVault::keyLength)
        return std::nullopt;
    return LocalKey(std::move(found.data), found.store);
}

// Files that open under `from` and not under `to` are sealed again under `to`, each replaced
// whole. Whether every one is: one that cannot be read (an I/O error, a folder in its place, a
// link to a disk not mounted) or written may still be sealed under `from`, and the key file stays
// for it.
bool reseal(const fs::path& folder, const LocalKey& from, const LocalKey& to)
{
    bool whole = true;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".dat")
            continue;
        std::optional<Bytes> raw;
        try {
            raw = platform::Files::read(it->path());
        } catch (const std::exception&) {
            whole = false;
            continue;
        }
        if (!raw) {
            // Gone since the listing, nothing is sealed there; a link still there leads nowhere yet.
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 || errno != ENOENT)
                whole = false;
            continue;
        }
        const std::string sealed = platform::Text::repairUtf8(toString(*raw));
        if (KeyVault::openWith(sealed, to.bytes))
            continue;
        std::optional<Bytes> plain = KeyVault::openWith(sealed, from.bytes);
        if (!plain)
            continue;
        WipeOnExit wipePlain(*plain);
        try {
            platform::Files::writeAtomic(it->path(), std::string_view(KeyVault::sealWith(*plain, to.bytes)), 0600);
        } catch (const std::exception&) {
            whole = false;
        }
    }
    return whole && !ec;   // a listing that failed part way read only some of them
}

// A new key, where the keyring (or, without one, a key file) said it holds none.
HomeKey make(const fs::path& folder, std::string_view service, std::string_view account, Ask ask)
{
    const bool sealedBefore = holdsSealedFiles(folder);
    std::optional<LocalKey> made = KeychainKey::loadOrCreate(service, account, ask);
    if (!made)
        return {std::nullopt, KeyProblem::refused};
    mark(folder, made->store == Store::secretService ? InKeyring : InFile);
    return {std::move(made), KeyProblem::none, sealedBefore};
}

HomeKey withKeyring(const fs::path& folder, std::string_view service, std::string_view account, Ask ask,
                    platform::Keychain::Lookup& found)
{
    platform::Keychain::Lookup inFile = platform::Keychain::findKeyFile(service, account);
    std::optional<LocalKey> fileKey = usable(inFile);
    if (found.status == Status::found) {
        std::optional<LocalKey> key = usable(found);
        if (!key)
            return {std::nullopt, KeyProblem::refused};
        // The key file goes only once the marker says the keyring holds the key: a marker still
        // saying "file" would send a start without the keyring to make a second key.
        const bool resealed = !fileKey || fileKey->bytes == key->bytes || reseal(folder, *fileKey, *key);
        if (mark(folder, InKeyring) && fileKey && resealed)
            platform::Keychain::removeKeyFile(service, account);
        return {std::move(key), KeyProblem::none};
    }
    if (found.status != Status::notFound)
        return {std::nullopt, KeyProblem::refused};
    if (fileKey) {
        // Made while the keyring was away: the same key goes into the keyring, so every file
        // sealed under it still opens.
        const auto added = platform::Keychain::add(service, account, fileKey->bytes, KeychainKey::label);
        if (added.ok && added.store == Store::secretService) {
            if (mark(folder, InKeyring))
                platform::Keychain::removeKeyFile(service, account);
            fileKey->store = Store::secretService;
        }
        return {std::move(fileKey), KeyProblem::none};
    }
    return make(folder, service, account, ask);
}

} // namespace

HomeKey find(const fs::path& folder, std::string_view service, std::string_view account, Ask ask)
{
    platform::Keychain::Lookup found = platform::Keychain::find(service, account, ask);
    WipeOnExit wipeFound(found.data);
    if (found.store == Store::secretService)
        return withKeyring(folder, service, account, ask, found);
    // No keyring answers: a key file serves only a home whose key never was in a keyring.
    const std::optional<std::string> place = marker(folder);
    if (place == InKeyring || (!place && found.status != Status::found && holdsSealedFiles(folder)))
        return {std::nullopt, KeyProblem::keyringAbsent};
    if (found.status == Status::found) {
        std::optional<LocalKey> key = usable(found);
        if (!key)
            return {std::nullopt, KeyProblem::refused};
        if (!place)
            mark(folder, InFile);
        return {std::move(key), KeyProblem::none};
    }
    if (found.status != Status::notFound)
        return {std::nullopt, KeyProblem::refused};
    return make(folder, service, account, ask);
}

} // namespace ostrel::security::HomeKeys
