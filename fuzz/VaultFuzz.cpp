// The vault: its body (the JSON inside the sealed envelope) and the envelope file itself,
// opened with a key that fits none of them.

#include "FuzzSupport.h"

#include "OstrelVault/VaultData.h"
#include "OstrelVault/VaultStore.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

const std::filesystem::path& vaultFile()
{
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "ostrel-fuzz-vault-XXXXXX").string();
        if (!::mkdtemp(folder.data()))
            std::abort();
        return std::filesystem::path(folder) / "vault-00000000000000000000000000000000.ovault";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input = ostrel::fuzz::text(data, size);
    try {
        (void)ostrel::vault::VaultData::fromJson(input);
    } catch (const ostrel::Error&) {
    }
    {
        std::ofstream out(vaultFile(), std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const ostrel::Bytes key(32, 7);
    try {
        (void)ostrel::vault::VaultStore::open(vaultFile(), key);
    } catch (const ostrel::Error&) {
    }
    return 0;
}
