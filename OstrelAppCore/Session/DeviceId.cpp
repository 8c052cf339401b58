#include "OstrelAppCore/Session/DeviceId.h"

#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/LocalStore.h"

namespace ostrel::core {

static_assert(std::string_view(DeviceId::blob) == security::LocalStore::deviceIdBlob);

data::Guid DeviceId::thisComputer(security::LocalStore& store)
{
    const auto text = store.loadBlob(blob);
    if (text)
        if (const auto id = data::Guid::parse(platform::Text::trimWhitespaceAndNewlines(*text)))
            return *id;
    // An id that does not open under this start's key is still this computer's: it stays for a
    // start that has the key it was sealed under (the store set it aside if that key is lost).
    if (!text && store.hasBlob(blob))
        throw security::LocalKeyUnavailable();
    const data::Guid id = data::Guid::random();
    store.saveBlob(blob, id.description());
    return id;
}

} // namespace ostrel::core
