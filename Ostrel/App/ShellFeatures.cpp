#include "Ostrel/App/ShellFeatures.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Help/ResourceFinder.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Resources.h"

#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

std::mutex openerLock;
std::function<void(const std::string&)> opener;

void openExternally(const std::string& target)
{
    std::function<void(const std::string&)> custom;
    {
        std::lock_guard lock(openerLock);
        custom = opener;
    }
    if (custom) {
        custom(target);
        return;
    }
    // Watched to its end: with no browser to show the page the person is told where it is,
    // instead of seeing nothing happen.
    Desktop::openWatched(target, [target] {
        Prompts::notice("Couldn't open the help", "No browser opened it. Open this page in a browser to read it:\n" + target);
    });
}

} // namespace

void SerialFeature::install(AppState& app)
{
    app.terminal().tabActions.emplace_back(
        title,
        [](TabItem& tab) {
            const auto split = tab.activeSplit();
            TabItem& pane = split ? *split : tab;
            if (pane.hasSession())
                pane.write("\r");
        },
        [](const TabItem& tab) {
            const auto client = tab.client();
            return client && client->protocol == "serial";
        });
}

void HelpFeature::setOpener(std::function<void(const std::string&)> open)
{
    std::lock_guard lock(openerLock);
    opener = std::move(open);
}

std::optional<fs::path> HelpFeature::offlinePage()
{
    return core::ResourceFinder::find(core::HelpPages::file, platform::Resources::folder(),
                                      core::ResourceFinder::repositoryFolder, core::ResourceFinder::defaultStarts(), 8);
}

std::optional<fs::path> HelpFeature::write(const std::string& html)
{
    try {
        const fs::path folder = platform::Paths::privateTemp() / ("ostrel-help-" + std::to_string(::getuid()));
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return std::nullopt;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            return std::nullopt;
        const fs::path file = folder / "open.html";
        platform::Files::writeAtomic(file, std::string_view(html), 0600);
        return file;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void HelpFeature::open(const std::optional<std::string>& section, const std::string& site)
{
    const auto page = offlinePage();
    if (!page) {
        const auto online = core::HelpPages::online(site, section);
        if (!online.empty())
            openExternally(online);
        return;
    }
    if (section) {
        const auto address = QUrl::fromLocalFile(views::q(page->string())).toString().toStdString();
        if (const auto redirect = core::HelpPages::redirectPage(address, *section))
            if (const auto written = write(*redirect)) {
                openExternally(written->string());
                return;
            }
    }
    openExternally(page->string());
}

} // namespace ostrel::app
