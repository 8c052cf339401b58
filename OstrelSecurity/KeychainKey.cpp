#include "OstrelSecurity/KeychainKey.h"

#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/Wipe.h"

namespace ostrel::security {

using platform::Keychain::Status;

LocalKey::~LocalKey()
{
    wipe(bytes);
}

std::optional<LocalKey> KeychainKey::loadOrCreate(std::string_view service, std::string_view account,
                                                  platform::Keychain::Ask ask)
{
    platform::Keychain::Lookup found = platform::Keychain::find(service, account, ask);
    WipeOnExit wipeFound(found.data);
    if (found.status == Status::found) {
        if (found.data.size() != KeyVault::keyLength)
            return std::nullopt;
        return LocalKey(std::move(found.data), found.store);
    }
    if (found.status != Status::notFound || ask == platform::Keychain::Ask::no || !KeyVault::ready())
        return std::nullopt;
    LocalKey fresh(KeyVault::randomBytes(KeyVault::keyLength), found.store);
    const platform::Keychain::Added added = platform::Keychain::add(service, account, fresh.bytes, label);
    if (!added.ok)
        return std::nullopt;
    fresh.store = added.store;
    return fresh;
}

void KeychainKey::remove(std::string_view service, std::string_view account)
{
    platform::Keychain::remove(service, account);
}

} // namespace ostrel::security
