#include "OstrelPlatform/Resources.h"
#include "OstrelSourceDir.h"
#include "OstrelPlatform/Files.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::platform::Resources {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> candidates()
{
    std::vector<fs::path> out;
    if (const char* env = std::getenv("OSTREL_RESOURCES"); env != nullptr && *env != '\0')
        out.emplace_back(env);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        out.push_back(exe.parent_path() / "resources");
        out.push_back(exe.parent_path().parent_path() / "share" / "ostrel");
    }
    if (const auto source = sourceTree())
        out.push_back(*source / "resources");
    return out;
}

} // namespace

std::optional<fs::path> sourceTree()
{
#if OSTREL_DEVELOPER_BUILD
    return fs::path(OSTREL_SOURCE_DIR).lexically_normal();
#else
    return std::nullopt;
#endif
}

std::optional<fs::path> folder()
{
    for (const fs::path& candidate : candidates()) {
        if (Files::isOwnOrSystemFolder(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find(std::string_view name, std::string_view extension)
{
    const std::optional<fs::path> root = folder();
    if (!root)
        return std::nullopt;
    fs::path file = *root / (std::string(name) + "." + std::string(extension));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    return file;
}

} // namespace ostrel::platform::Resources
