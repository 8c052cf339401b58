#include "Ostrel/Assistant/AssistantCenter.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantWindowHost.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Tabs/TabsModel.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAppCore/AiService/AssistantToolbox.h"
#include "OstrelAI/Cli/SubscriptionCli.h"
#include "OstrelPlatform/Overloaded.h"

namespace ostrel::app {

namespace {

using platform::Overloaded;

std::shared_ptr<TabsModel> tabsOf(const AppState& app)
{
    return TabsList::modelOf(app.tabs);
}

} // namespace

std::shared_ptr<AssistantCenter> AssistantCenter::make(std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
                                                       ChatModel::After after)
{
    auto center = std::make_shared<AssistantCenter>(Private{}, ai, app);
    std::shared_ptr<core::AssistantToolbox> toolbox;
    if (const auto workspace = app ? app->workspace.get() : nullptr) {
        auto host = std::make_shared<AssistantWindowHost>(app, workspace);
        toolbox = std::make_shared<core::AssistantToolbox>(std::move(host));
        toolbox->team = [weak = std::weak_ptr<core::AiService>(ai)] {
            const auto service = weak.lock();
            return service ? service->teamServices() : nullptr;
        };
    }
    center->models = ModelsModel::make(ai, app);
    center->chat = ChatModel::make(std::move(ai), app, std::move(toolbox), std::move(after));
    // The chat and the models page reach each other through the center.
    center->chat->reloadModels = [models = std::weak_ptr<ModelsModel>(center->models)] {
        if (auto page = models.lock())
            page->reload();
    };
    center->chat->reloadSpending = [models = std::weak_ptr<ModelsModel>(center->models)] {
        if (auto page = models.lock())
            page->reloadSpending();
    };
    return center;
}

AssistantCenter::AssistantCenter(Private, std::shared_ptr<core::AiService> service, const std::shared_ptr<AppState>& app)
    : ai(std::move(service)), m_app(app)
{
}

bool AssistantCenter::locked() const
{
    const auto app = m_app.lock();
    return app && app->teamLocked.get();
}

void AssistantCenter::focusTerminal(SessionTab& tab)
{
    if (auto split = tab.activeSplit.lock())
        split->view().focus();
    else
        tab.view().focus();
}

void AssistantCenter::showSearch(const std::string& text)
{
    if (locked())
        return;
    searchText.set(text);
    searchShown.set(true);
}

void AssistantCenter::hideSearch()
{
    searchShown.set(false);
    searchText.set("");
    const auto app = m_app.lock();
    if (!app || app->page.get())
        return;
    const auto tabs = tabsOf(*app);
    if (const auto current = tabs ? tabs->current() : nullptr)
        focusTerminal(*current);
}

void AssistantCenter::toggle()
{
    const auto app = m_app.lock();
    if (!app || locked())
        return;
    const auto tabs = tabsOf(*app);
    const auto current = tabs ? tabs->current() : nullptr;
    if (!app->page.get() && current && current->panel.get() == SidePanel::Chat) {
        current->panel.set(std::nullopt);
        focusTerminal(*current);
        return;
    }
    if (const auto tab = host(nullptr)) {
        tab->panel.set(SidePanel::Chat);
        chat->refreshCandidates();
        chat->focusRequest.set(chat->focusRequest.get() + 1);
    }
}

std::shared_ptr<SessionTab> AssistantCenter::host(const std::shared_ptr<SessionTab>& given)
{
    const auto app = m_app.lock();
    if (!app)
        return nullptr;
    app->page.set(std::nullopt);
    if (given)
        return given;
    const auto tabs = tabsOf(*app);
    if (!tabs)
        return nullptr;
    if (auto current = tabs->current())
        return current;
    tabs->newLocalTab(std::nullopt, AsAdministrator::No);
    return tabs->current();
}

void AssistantCenter::ask(const std::string& text, const std::shared_ptr<SessionTab>& beside)
{
    if (locked())
        return;
    const auto tab = host(beside);
    if (!tab)
        return;
    tab->panel.set(SidePanel::Chat);
    chat->refreshCandidates();
    chat->ask(text, tab);
    chat->focusRequest.set(chat->focusRequest.get() + 1);
}

std::vector<core::SearchHit> AssistantCenter::hits() const
{
    const auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    // The organisation's lock offers nothing to run.
    if (!workspace || locked())
        return {};
    std::vector<core::SearchTab> open;
    if (const auto tabs = tabsOf(*app))
        for (const auto& tab : tabs->tabs.get())
            open.push_back({tab->id, tab->customTitle.get().value_or(tab->title.get())});
    // The vault's clients are read where they are: a keystroke copies none of ten thousand.
    const auto snippets = workspace->snippets();
    const bool admin = workspace->isAdmin();
    std::vector<core::SearchHit> found;
    workspace->readClients([&](const std::vector<data::ClientRow>& clients, const std::vector<data::Folder>&) {
        found = core::SearchLogic::results(searchText.get(), open, clients, snippets, admin);
    });
    return found;
}

void AssistantCenter::run(const core::SearchHit& hit)
{
    const auto app = m_app.lock();
    if (!app)
        return;
    hideSearch();
    if (locked())
        return;
    const auto tabs = tabsOf(*app);
    const auto workspace = app->workspace.get();
    std::visit(Overloaded{
                   [&](const core::SearchHit::Tab& tab) {
                       app->page.set(std::nullopt);
                       if (tabs) {
                           tabs->setSelected(tab.id);
                           if (const auto current = tabs->current())
                               current->activity.set(false);
                       }
                   },
                   [&](const core::SearchHit::Client& wanted) {
                       const auto client = workspace ? workspace->client(wanted.id) : std::nullopt;
                       if (!client || !app->connections)
                           return;
                       app->page.set(std::nullopt);
                       if (tabs)
                           tabs->add(tabs->make(*client, app->connections));
                   },
                   [&](const core::SearchHit::Snippet& wanted) {
                       if (!workspace)
                           return;
                       for (const auto& snippet : workspace->snippets())
                           if (snippet.id == wanted.id) {
                               app->page.set(std::nullopt);
                               if (const auto settings = app->settingsCenter())
                                   settings->useSnippet(snippet.name, snippet.body);
                               return;
                           }
                   },
                   [&](const core::SearchHit::Action& action) {
                       const std::string& name = action.title;
                       if (name == "New client")
                           app->newClient();
                       else if (name == "Transfer files") {
                           if (const auto settings = app->settingsCenter(); settings && settings->openTransfer)
                               settings->openTransfer(std::nullopt);
                       } else if (name == "Snippets")
                           app->page.set(Page::Snippets);
                       else if (name == "Models")
                           app->page.set(Page::Models);
                       else if (name == "People")
                           app->page.set(Page::People);
                       else if (name == "Audit log")
                           app->page.set(Page::Audit);
                       else if (name == "Import clients") {
                           if (app->parts().importClients)
                               app->parts().importClients(*app);
                       } else if (name == "Home")
                           app->page.set(Page::Home);
                       else if (name == "Accounts")
                           app->page.set(Page::Accounts);
                       else if (name == "Settings")
                           app->page.set(Page::Settings);
                       else if (name == "New local tab") {
                           app->page.set(std::nullopt);
                           if (tabs)
                               tabs->newLocalTab(std::nullopt, AsAdministrator::No);
                       }
                       // "Devices": this build has no devices page.
                   },
                   [&](const core::SearchHit::Ask& question) { ask(question.question, nullptr); },
               },
               hit.kind);
}

void AssistantFeature::install(AppState& app)
{
    if (!app.session)
        return;
    const bool searchPath = app.session->config().url.find(demoMarker) == std::string::npos;
    // The vendors' command-line programs answer plan models; they reach this computer's saved
    // hosts through this same executable's MCP helper mode.
    auto plans = [](const core::AiService::PlanSetup& setup) -> std::shared_ptr<ai::SubscriptionRunner> {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        std::optional<ai::McpServerCommand> mcp;
        if (!error)
            mcp = ai::McpServerCommand{self.string(), {"--mcp-host"}, {}};
        return std::make_shared<ai::SubscriptionCli>(
            ai::CliPrograms(setup.dataDir.string()),
            ai::SubscriptionCliOptions{setup.dataDir.string(), mcp, setup.searchPath, setup.runTimeout});
    };
    auto ai = core::AiService::make(*app.session, std::nullopt, nullptr, searchPath, {}, plans);
    auto center = AssistantCenter::make(ai, app.shared_from_this());
    app.services.assistant = center;
    // The organisation's lock closes the palette the moment it comes.
    app.teamLocked.observe([weak = std::weak_ptr<AssistantCenter>(center), app = app.weak_from_this()] {
        const auto self = weak.lock();
        const auto root = app.lock();
        if (self && root && root->teamLocked.get() && self->searchShown.get())
            self->hideSearch();
    });

    auto& hooks = app.terminal();
    hooks.explainFailure = [weak = std::weak_ptr<AssistantCenter>(center)](TabItem& item, const std::string& command,
                                                                           std::optional<int> exitCode) {
        const auto self = weak.lock();
        if (!self)
            return;
        const auto* tab = dynamic_cast<SessionTabItem*>(&item);
        self->ask(core::AssistantSupport::explainQuestion(command, exitCode), tab ? tab->tab() : nullptr);
    };
    const auto slotOf = [](const std::string& name) { return name == "inline" ? ai::AiSlot::Inline : ai::AiSlot::Chat; };
    hooks.aiComplete = [ai, slotOf](const std::string& system, const std::string& slot, const std::optional<std::string>& screen,
                                    const TerminalHooks::AiRequestBuilder& build, const platform::CancelToken& cancel) {
        return ai->complete(system, slotOf(slot), screen, build, cancel);
    };
    hooks.aiHasModel = [ai, slotOf](const std::string& slot) { return ai->hasModel(slotOf(slot)); };

    app.signOutHooks.push_back([weak = std::weak_ptr<AssistantCenter>(center)] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (self->chat->work)
            self->chat->work->cancel.cancel();
        self->models->stopAll();
    });
}

} // namespace ostrel::app
