// A backup file as someone might hand it over: it opens, or fails with BackupError.

#include "FuzzSupport.h"

#include "OstrelVault/VaultBackup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        (void)ostrel::vault::VaultBackup::open(ostrel::ByteView(data, size), "fuzz password");
    } catch (const ostrel::Error&) {
    }
    return 0;
}
