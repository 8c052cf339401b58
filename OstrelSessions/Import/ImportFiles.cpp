#include "OstrelSessions/Import/ImportFiles.h"

#include "OstrelPlatform/Files.h"

namespace ostrel::sessions {

std::optional<std::string> readRegularFile(const std::string& path, size_t cap)
{
    try {
        return platform::Files::readOutsideText(path, cap);
    } catch (const platform::FileError&) {
        return std::nullopt;
    }
}

} // namespace ostrel::sessions
