#include "OstrelAppCore/Session/DeviceId.h"

#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/LocalStore.h"

namespace ostrel::core {

data::Guid DeviceId::thisComputer(security::LocalStore& store)
{
    if (const auto text = store.loadBlob(blob))
        if (const auto id = data::Guid::parse(platform::Text::trimWhitespaceAndNewlines(*text)))
            return *id;
    const data::Guid id = data::Guid::random();
    store.saveBlob(blob, id.description());
    return id;
}

} // namespace ostrel::core
