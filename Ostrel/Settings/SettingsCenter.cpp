#include "Ostrel/Settings/SettingsCenter.h"

#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Settings/TerminalLook.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Backups/Backups.h"
#include "OstrelAppCore/Snippets/SnippetFill.h"
#include "OstrelVault/BackupManager.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <mutex>

namespace ostrel::app {

namespace {

std::mutex seamLock;
std::function<void(const std::string&)> urlOpener;
std::function<std::optional<core::UpdateInfo>(const core::AppVersion&)> releaseChecker;
std::function<void(const std::string&)> informer;

core::AppVersion runningVersion()
{
    if (auto version = core::AppVersion::parse(AppState::version()))
        return *version;
    return *core::AppVersion::parse("0.0.0");
}

bool caseInsensitiveHttps(const std::string& url)
{
    const auto colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    return platform::Text::asciiLowercased(url.substr(0, colon)) == "https";
}

} // namespace

SettingsCenter::SettingsCenter(const std::shared_ptr<AppState>& app, core::AppSettings& shared)
    : settings(shared), m_app(app)
{
}

SettingsCenter::~SettingsCenter()
{
    if (m_observer)
        settings.removeObserver(*m_observer);
}

void SettingsCenter::setOpenUrl(std::function<void(const std::string&)> open)
{
    std::lock_guard lock(seamLock);
    urlOpener = std::move(open);
}

void SettingsCenter::setChecker(std::function<std::optional<core::UpdateInfo>(const core::AppVersion&)> check)
{
    std::lock_guard lock(seamLock);
    releaseChecker = std::move(check);
}

void SettingsCenter::openUrl(const std::string& url)
{
    std::function<void(const std::string&)> open;
    {
        std::lock_guard lock(seamLock);
        open = urlOpener;
    }
    if (open)
        open(url);
    else
        Desktop::openAddress(url);
}

void SettingsCenter::start()
{
    const std::weak_ptr<SettingsCenter> weak = weak_from_this();
    // The settings object may tell its observers on any thread.
    m_observer = settings.observe([weak] {
        platform::MainQueue::post([weak] {
            if (auto self = weak.lock())
                self->settingsChanged();
        });
    });
    ThemeController::observe([weak](Appearance) {
        platform::MainQueue::post([weak] {
            if (auto self = weak.lock())
                self->reapplyLooks();
        });
    });
    startBackups();
    checkForUpdate();
}

void SettingsCenter::startBackups()
{
    runBackupIfDue();
    m_backupTimer = std::make_unique<QTimer>();
    m_backupTimer->setInterval(1200 * 1000);
    QObject::connect(m_backupTimer.get(), &QTimer::timeout, m_backupTimer.get(), [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->runBackupIfDue();
    });
    m_backupTimer->start();
}

void SettingsCenter::runBackupIfDue()
{
    auto app = m_app.lock();
    const auto store = app && app->session ? app->session->vault() : nullptr;
    if (!store)
        return;
    // Compressing, sealing and writing the backup is slow work: off the main thread.
    platform::TaskPool::shared().post([weak = weak_from_this(), store] {
        vault::BackupManager manager(store);
        const auto before = manager.last();
        std::optional<std::string> failure;
        try {
            manager.runIfDue();
        } catch (const std::exception& error) {
            failure = core::Backups::scheduledFailure(error.what());
        }
        const bool written = manager.last() != before;
        platform::MainQueue::post([weak, failure, written] {
            auto self = weak.lock();
            if (!self)
                return;
            self->backupError.set(failure);
            if (auto state = self->m_app.lock(); written && state && state->workspace.get())
                state->workspace.get()->notifyChanged();
        });
    });
}

bool SettingsCenter::isPinned(const data::ClientRow& client) const
{
    const auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (!workspace)
        return false;
    const auto favorites = workspace->favorites();
    return std::any_of(favorites.begin(), favorites.end(), [&](const data::FavoriteRow& favorite) {
        return favorite.kind == "client" && favorite.refId == client.id;
    });
}

void SettingsCenter::pin(const data::ClientRow& client)
{
    auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (!workspace || isPinned(client))
        return;
    try {
        workspace->pin("client", client.id, client.name, std::string(), client.color, std::nullopt);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't pin it", error);
    }
}

void SettingsCenter::unpin(const data::ClientRow& client)
{
    auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (!workspace)
        return;
    try {
        for (const auto& favorite : workspace->favorites())
            if (favorite.kind == "client" && favorite.refId == client.id)
                workspace->unpin(favorite.id);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't remove it from favourites", error);
    }
}

void SettingsCenter::run(const data::FavoriteRow& favorite)
{
    auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (!workspace)
        return;
    const auto named = favorite.refId ? workspace->client(*favorite.refId) : std::nullopt;
    if (favorite.kind == "transfer") {
        if (openTransfer)
            openTransfer(named);
        else
            app->page.set(Page::Transfer);
        return;
    }
    if (favorite.kind == "files" && named && openFiles) {
        openFiles(*named);
        return;
    }
    if (favorite.kind == "snippet" && favorite.refId) {
        for (const auto& snippet : workspace->snippets())
            if (snippet.id == *favorite.refId) {
                useSnippet(snippet.name, snippet.body);
                return;
            }
    }
    if (favorite.kind == "local") {
        if (auto model = app->tabs.lock()) {
            app->page.set(std::nullopt);
            model->openShell(favorite.label);
            return;
        }
    }
    if (favorite.kind == "client" && named) {
        app->connect(*named);
        return;
    }
    inform(staleFavorite);
}

void SettingsCenter::settingsChanged()
{
    auto app = m_app.lock();
    if (!app)
        return;
    ThemeController::apply(SettingsFeature::theme(app->arguments(), settings));
    platform::MainQueue::post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->reapplyLooks();
    });
}

void SettingsCenter::reapplyLooks()
{
    auto app = m_app.lock();
    auto model = app ? app->tabs.lock() : nullptr;
    if (!model)
        return;
    // Tabs in windows of their own are open terminals too.
    const auto tabs = model->everyTab();
    std::erase_if(tabLooks, [&](const auto& entry) {
        return std::none_of(tabs.begin(), tabs.end(), [&](const auto& tab) { return tab->id() == entry.first; });
    });
    const std::string theme = ThemeController::effective();
    for (const auto& tab : tabs) {
        std::vector<std::shared_ptr<TabItem>> panes{tab};
        for (auto& split : tab->splits())
            panes.push_back(std::move(split));
        for (const auto& pane : panes) {
            if (const auto look = tabLooks.find(pane->id()); look != tabLooks.end()) {
                pane->applyAppearance(core::LookResolver::resolve(settings.terminalDefaults(), look->second, theme));
                continue;
            }
            const auto client = pane->client();
            pane->applyAppearance(settings.appearance(client ? std::optional(client->id) : std::nullopt, theme));
        }
    }
}

void SettingsCenter::checkForUpdate()
{
    auto app = m_app.lock();
    if (!app || app->isDemo())
        return;
    std::function<std::optional<core::UpdateInfo>(const core::AppVersion&)> check;
    {
        std::lock_guard lock(seamLock);
        check = releaseChecker;
    }
    if (!check)
        check = [manifest = core::UpdateChecker::defaultManifestURL(app->site())](const core::AppVersion& current) {
            return core::UpdateChecker::check(current, manifest);
        };
    platform::TaskPool::shared().post([weak = weak_from_this(), check] {
        std::optional<core::UpdateInfo> found;
        try {
            found = check(runningVersion());
        } catch (const std::exception&) {
        }
        platform::MainQueue::post([weak, found] {
            if (auto self = weak.lock()) {
                self->updateChecked.set(true);
                self->update.set(found);
            }
        });
    });
}

void SettingsCenter::openUpdate()
{
    const auto found = update.get();
    if (!found)
        return;
    // The manifest names an https download page; nothing on this computer is ever offered.
    std::string message = "Version " + found->version.shortText() + " is available (you have " +
                          runningVersion().shortText() + ").";
    if (!found->notes.empty())
        message += "\n\n" + found->notes;
    message += "\n\nOpen the download page? Quit Ostrel, then install the new version in place of this one. Your "
               "sign-in and saved data are kept.";
    if (!Prompts::confirm("Update Ostrel", message, "Open download page", Destructive::No))
        return;
    const QUrl url(views::q(found->url), QUrl::StrictMode);
    if (url.isValid() && caseInsensitiveHttps(found->url))
        openUrl(found->url);
}

void SettingsCenter::addHomeAction(HomeAction action)
{
    auto actions = homeActions.get();
    actions.push_back(std::move(action));
    homeActions.set(std::move(actions));
}

void SettingsCenter::useSnippet(const std::string& name, const std::string& body)
{
    auto app = m_app.lock();
    if (!app)
        return;
    if (core::SnippetFill::blanks(body).empty()) {
        insertIntoTerminal(body);
        return;
    }
    if (!snippetDialog)
        return;
    auto content = snippetDialog(name, body, [weak = weak_from_this()](const std::string& text) {
        if (auto self = weak.lock())
            self->insertIntoTerminal(text);
    });
    if (content)
        app->sheet.set(AppSheet(std::move(content)));
}

void SettingsCenter::insertIntoTerminal(const std::string& text)
{
    auto app = m_app.lock();
    auto model = app ? app->tabs.lock() : nullptr;
    if (!model)
        return;
    std::shared_ptr<TabItem> target = model->current();
    if (target && target->ended())
        target = nullptr;
    if (!target) {
        const auto tabs = model->tabs();
        for (auto tab = tabs.rbegin(); tab != tabs.rend(); ++tab)
            if (!(*tab)->ended() && !(*tab)->connecting()) {
                target = *tab;
                break;
            }
    }
    if (!target) {
        inform(noTerminal);
        return;
    }
    const bool lineBreaks = text.find_first_of("\r\n") != std::string::npos;
    std::string typed = text;
    if (target->bracketedPaste()) {
        // The program takes the text as one paste and runs nothing by itself; an end marker
        // inside the text could break out of the paste, so it is dropped.
        const std::string end = "\x1b[201~";
        for (size_t at; (at = typed.find(end)) != std::string::npos;)
            typed.erase(at, end.size());
        typed = "\x1b[200~" + typed + end;
    } else if (lineBreaks &&
               !Prompts::confirm("Type several lines?",
                                 "This text has line breaks, so the terminal runs each line as soon as it arrives.",
                                 "Type Them", Destructive::No)) {
        return;
    }
    model->select(target->id());
    target->setActivity(false);
    app->page.set(std::nullopt);
    target->send(typed);
    platform::MainQueue::post([weak = std::weak_ptr<TabItem>(target)] {
        if (auto tab = weak.lock()) {
            auto pane = tab->activeSplit();
            (pane ? pane : tab)->focus();
        }
    });
}

void SettingsCenter::setInform(std::function<void(const std::string&)> inform)
{
    std::lock_guard lock(seamLock);
    informer = std::move(inform);
}

void SettingsCenter::inform(const std::string& text)
{
    std::function<void(const std::string&)> custom;
    {
        std::lock_guard lock(seamLock);
        custom = informer;
    }
    if (custom) {
        custom(text);
        return;
    }
    // The application's own alert, styled and sized like every other one.
    Prompts::inform(text);
}

} // namespace ostrel::app
