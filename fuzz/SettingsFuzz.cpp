// The settings file as found on disk (hand-edited, half-written, from another version): every
// value reads as something, nothing throws.

#include "FuzzSupport.h"

#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelData/Guid.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

const std::filesystem::path& settingsFile()
{
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "ostrel-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(folder.data()))
            std::abort();
        return std::filesystem::path(folder) / "settings.json";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(settingsFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ostrel::core::AppSettings settings(settingsFile());
    (void)settings.theme();
    (void)settings.terminalDefaults();
    (void)settings.claudeAlwaysAdded();
    (void)settings.crashReports();
    const auto client = ostrel::data::Guid::parse("00000000-0000-4000-8000-000000000001");
    (void)settings.clientLook(*client);
    (void)settings.appearance(client, "dark");
    return 0;
}
