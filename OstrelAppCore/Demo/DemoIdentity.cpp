#include "OstrelAppCore/Demo/DemoIdentity.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core::DemoIdentity {

namespace fs = std::filesystem;

namespace {

struct DemoFile {
    const char* path;
    std::string_view content;
};

constexpr const char* TreeFolders[] = {"Documents", "Backups", "Projects/site", "Downloads"};
constexpr DemoFile TreeFiles[] = {
    {"Documents/notes.md", "Notes\n"},
    {"Documents/network-plan.txt", "Plan\n"},
    {"Documents/invoice-2026-11.pdf", "x"},
    {"Backups/vault-2026-11-20.obackup", "x"},
    {"Backups/vault-2026-11-24.obackup", "x"},
    {"Projects/site/index.html", "<html></html>\n"},
    {"Projects/site/app.css", "body{}\n"},
    {"Downloads/photo.jpg", "x"},
    {"deploy.sh", "#!/bin/sh\necho done\n"},
    {"todo.txt", "ship it\n"},
};

// A real folder (not a link) of this user that nobody else may enter.
bool isPrivateFolder(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & 0777) == 0700;
}

// Makes `path` as a new private folder carrying the marker, or accepts one that an earlier
// run made; false for anything else that already has the name.
bool claim(const fs::path& path)
{
    const auto markerPath = path / marker;
    if (::mkdir(path.c_str(), 0700) == 0) {
        try {
            platform::Files::setMode(path, 0700);   // the umask may have narrowed nothing, but be sure
            platform::Files::writeAtomic(markerPath, std::string_view{});
        } catch (const std::exception&) {
            return false;
        }
        return isPrivateFolder(path);
    }
    if (errno != EEXIST || !isPrivateFolder(path))
        return false;
    struct stat info {};
    return ::lstat(markerPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

void fillTree(const fs::path& root)
{
    for (const char* folder : TreeFolders) {
        try {
            platform::Files::ensureFolder(root / folder);
        } catch (const std::exception&) {
        }
    }
    for (const auto& file : TreeFiles) {
        try {
            platform::Files::writeAtomic(root / file.path, file.content);
        } catch (const std::exception&) {
        }
    }
}

} // namespace

bool isDemo(const std::vector<std::string>& arguments)
{
    return std::find(arguments.begin(), arguments.end(), demoSwitch) != arguments.end();
}

bool isDemo()
{
    return isDemo(processArguments());
}

std::optional<std::string> deviceName()
{
    if (isDemo())
        return "Demo Laptop";
    return std::nullopt;
}

const std::vector<std::string>& serialPorts()
{
    static const std::vector<std::string> ports{"/dev/ttyUSB0", "/dev/ttyACM0"};
    return ports;
}

const std::string& scannerScope()
{
    static const std::string scope = "192.168.1.0/24";
    return scope;
}

const std::vector<std::string>& fonts()
{
    static const std::vector<std::string> families{"Courier New", "Menlo", "Monaco", "SF Mono"};
    return families;
}

std::vector<std::string> processArguments()
{
    std::vector<std::string> arguments;
    const auto text = platform::Files::readText("/proc/self/cmdline");
    if (!text)
        return arguments;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return arguments;
}

std::optional<fs::path> buildHome(const fs::path& preferred, const std::function<fs::path()>& fallback)
{
    fs::path root = preferred;
    if (!claim(root)) {
        try {
            root = fallback();
            platform::Files::ensureFolder(root);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    fillTree(root);
    return root;
}

const std::optional<std::string>& home()
{
    static const std::optional<std::string> none;
    if (!isDemo())
        return none;
    // A function-local static is built exactly once; other readers wait for it.
    static const std::optional<std::string> built = [] {
        // Inside the demo's own folder when the run has one, so nothing is left behind.
        const auto root = platform::Paths::confinedRoot();
        const std::filesystem::path preferred = root ? *root / "home" : std::filesystem::path(preferredHome);
        const auto folder = buildHome(preferred, [] { return platform::Paths::privateTemp() / "demo"; });
        return folder ? std::optional<std::string>(folder->string()) : std::nullopt;
    }();
    return built;
}

} // namespace ostrel::core::DemoIdentity
