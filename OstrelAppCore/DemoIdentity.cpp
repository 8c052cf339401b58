#include "OstrelAppCore/DemoIdentity.h"

#include "OstrelPlatform/Paths.h"

#include <filesystem>
#include <fstream>

namespace ostrel::core {

namespace {

bool startedForDemo()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    bool first = true;
    while (std::getline(in, argument, '\0')) {
        if (!first && argument == "--demo")
            return true;
        first = false;
    }
    return false;
}

std::optional<std::string> makeDemoHome()
{
    if (!startedForDemo())
        return std::nullopt;
    std::error_code ignored;
    // The shared /tmp is no place for a predictable name: the demo lives in this user's own
    // private temporary folder.
    std::filesystem::path home;
    try {
        home = platform::Paths::privateTemp() / "demo";
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const char* folder : {"Documents", "Projects/website", "Downloads"})
        std::filesystem::create_directories(home / folder, ignored);
    if (!std::filesystem::exists(home / "Documents/notes.txt", ignored))
        std::ofstream(home / "Documents/notes.txt") << "Servers to check this week: web1, db2.\n";
    if (!std::filesystem::exists(home / "Projects/website/index.html", ignored))
        std::ofstream(home / "Projects/website/index.html") << "<h1>Hello</h1>\n";
    return home.string();
}

} // namespace

const std::optional<std::string>& DemoIdentity::home()
{
    static const std::optional<std::string> value = makeDemoHome();
    return value;
}

} // namespace ostrel::core
