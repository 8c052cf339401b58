#include "OstrelAppCore/Help/ResourceFinder.h"

#include "OstrelPlatform/Files.h"

#include <algorithm>
#include <system_error>

namespace ostrel::core {

namespace fs = std::filesystem;

std::optional<fs::path> ResourceFinder::find(std::string_view relative, const std::optional<fs::path>& resources,
                                             std::string_view repository, const std::vector<fs::path>& starts,
                                             int levels, const Exists& exists)
{
    const auto accepts = [&](const fs::path& path) {
        if (exists)
            return exists(path.string());
        std::error_code ignored;
        return fs::exists(path, ignored);
    };
    if (resources && accepts(*resources / relative))
        return *resources / relative;
    for (const auto& start : starts) {
        fs::path folder = start;
        for (int budget = std::max(levels, 1);;) {
            // Another account could have put a file (or a resources folder) in such a folder.
            if (!platform::Files::isOwnOrSystemFolder(folder))
                break;
            const fs::path candidate = folder / repository / relative;
            if (accepts(candidate))
                return candidate;
            const fs::path parent = folder.parent_path();
            if (parent == folder || --budget == 0)
                break;
            folder = parent;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> ResourceFinder::defaultStarts()
{
#if OSTREL_DEVELOPER_BUILD
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!executable.empty())
        return {executable.parent_path()};
#endif
    return {};
}

namespace {

bool isAnchor(std::string_view section)
{
    return !section.empty() && std::all_of(section.begin(), section.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string escapeHtml(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string HelpPages::onlineAddress(std::string_view site)
{
    return "https://" + std::string(site) + "/help/linux/";
}

std::optional<std::string> HelpPages::anchor(const std::optional<std::string>& section)
{
    if (!section || !isAnchor(*section))
        return std::nullopt;
    return section;
}

std::string HelpPages::online(std::string_view site, const std::optional<std::string>& section)
{
    const auto accepted = anchor(section);
    return accepted ? onlineAddress(site) + "#" + *accepted : onlineAddress(site);
}

std::optional<std::string> HelpPages::redirectPage(std::string_view pageAddress, std::string_view section)
{
    if (!isAnchor(section))
        return std::nullopt;
    const std::string target = escapeHtml(std::string(pageAddress) + "#" + std::string(section));
    return "<!doctype html>\n"
           "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ostrel Help</title>\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\"></head>\n"
           "<body><p><a href=\"" + target + "\">Open Ostrel Help</a></p></body></html>\n";
}

} // namespace ostrel::core
