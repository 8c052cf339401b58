// The small readers of outside text and bytes: time stamps, identifiers, gzip, recovery keys
// and version numbers. The first byte picks one.

#include "FuzzSupport.h"

#include "OstrelAppCore/Help/UpdateChecker.h"
#include "OstrelData/Guid.h"
#include "OstrelData/Timestamp.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view text = ostrel::fuzz::text(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        if (const auto stamp = ostrel::data::Timestamp::parse(text))
            (void)stamp->description();
        break;
    case 1:
        if (const auto guid = ostrel::data::Guid::parse(text))
            if (ostrel::data::Guid::parse(guid->description()) != guid)
                __builtin_trap();
        break;
    case 2:
        try {
            if (ostrel::vault::Gzip::decompress(ostrel::ByteView(data + 1, size - 1), 1 << 20).size() > (1 << 20))
                __builtin_trap();
        } catch (const ostrel::Error&) {
        }
        break;
    case 3:
        (void)ostrel::security::KeyVault::normalizeRecoveryKey(text);
        break;
    default:
        if (const auto version = ostrel::core::AppVersion::parse(text))
            (void)version->description();
        break;
    }
    return 0;
}
