#include "Ostrel/Guide/SystemBrowser.h"

#include "Ostrel/UI/Desktop.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Process.h"
#include "OstrelPlatform/Url.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

// A desktop tool's answer (xdg-mime's), bounded: one that hangs (a desktop bus that never
// answers it) is stopped at the bound and counts as no answer.
constexpr std::chrono::seconds ToolBound{5};
constexpr size_t MaxToolOutput = 65536;

std::optional<std::string> commandOutput(const std::vector<std::string>& argv)
{
    const auto program = platform::Process::find(argv.front(), platform::Process::searchPath());
    if (!program)
        return std::nullopt;
    platform::ProcessSpec spec;
    spec.program = *program;
    spec.arguments.assign(argv.begin() + 1, argv.end());
    platform::ProcessOptions options;
    options.timeout = ToolBound;
    options.maxOutput = MaxToolOutput;
    try {
        auto result = platform::Process::run(spec, options);
        if (!result.status.succeeded() || result.outputCut)
            return std::nullopt;
        return std::move(result.output);
    } catch (const ostrel::Error&) {   // not started, or past the bound
        return std::nullopt;
    }
}

bool isDesktopId(const std::string& id)
{
    return id.ends_with(".desktop") && id.find('/') == std::string::npos && id.front() != '.';
}

} // namespace

std::vector<fs::path> SystemBrowser::applicationFolders()
{
    std::vector<fs::path> out;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome != nullptr && *dataHome == '/')
        out.push_back(fs::path(dataHome) / "applications");
    else if (home != nullptr && *home == '/')
        out.push_back(fs::path(home) / ".local/share/applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    for (size_t from = 0; from <= list.size();) {
        const size_t colon = list.find(':', from);
        const std::string dir = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!dir.empty() && dir.front() == '/')
            out.push_back(fs::path(dir) / "applications");
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return out;
}

std::optional<fs::path> SystemBrowser::desktopFile(const std::string& desktopId)
{
    if (!isDesktopId(desktopId))
        return std::nullopt;
    for (const auto& folder : applicationFolders()) {
        std::error_code error;
        if (fs::is_regular_file(folder / desktopId, error))
            return folder / desktopId;
    }
    return std::nullopt;
}

std::optional<std::string> SystemBrowser::program(const fs::path& file)
{
    // Desktop files are other programs' (or another account's, under a shared folder).
    std::optional<std::string> text;
    try {
        text = platform::Files::readOutsideText(file, 1 << 20);
    } catch (const std::exception&) {
    }
    if (!text)
        return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (line.starts_with("["))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.starts_with("Exec=")) {
            std::string exec = line.substr(5);
            // The program is the first word; a quoted first word keeps its blanks.
            if (exec.starts_with("\"")) {
                const size_t close = exec.find('"', 1);
                return close == std::string::npos ? std::nullopt : std::optional(exec.substr(1, close - 1));
            }
            const std::string first = exec.substr(0, exec.find(' '));
            return first.empty() ? std::nullopt : std::optional(first);
        }
    }
    return std::nullopt;
}

std::optional<std::string> SystemBrowser::defaultBrowserId()
{
    return defaultHandler("x-scheme-handler/https");
}

std::optional<std::string> SystemBrowser::defaultHandler(const std::string& mimeType)
{
    const auto output = commandOutput({"xdg-mime", "query", "default", mimeType});
    if (!output)
        return std::nullopt;
    std::string id = output->substr(0, output->find('\n'));
    return isDesktopId(id) ? std::optional(id) : std::nullopt;
}

bool SystemBrowser::isInstalled(const std::string& desktopId)
{
    return desktopFile(desktopId).has_value();
}

void SystemBrowser::open(const std::string& address, const std::optional<std::string>& desktopId)
{
    const auto url = platform::Url::parse(address);
    if (!url || !address.starts_with("https:") || url->scheme != "https")
        throw core::BrowserOpenError("The address is not a secure web address.");
    if (desktopId) {
        const auto file = desktopFile(*desktopId);
        const auto command = file ? program(*file) : std::nullopt;
        if (!command)
            throw core::BrowserOpenError("The browser is not installed.");
        Desktop::openInBrowser(*command, address, desktopId);
        return;
    }
    if (!Desktop::openInBrowser(std::nullopt, address, std::nullopt))
        throw core::BrowserOpenError("The browser did not open.");
}

} // namespace ostrel::app
