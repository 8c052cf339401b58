#include "Ostrel/Completion/TerminalFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Completion/CompletionService.h"
#include "Ostrel/Completion/CompletionSurfaceQt.h"
#include "Ostrel/Completion/SnippetPrompt.h"
#include "Ostrel/Tabs/TabListAdapter.h"

namespace ostrel::app {

void TerminalFeature::install(AppState& app)
{
    app.terminal();
    CompletionController::Environment environment;
    environment.makeSurface = CompletionSurfaceQt::make;
    environment.timers = CompletionSurfaceQt::timers();
    environment.askSnippet = SnippetPrompt::ask;
    auto service = std::make_shared<CompletionService>(app, std::move(environment));
    app.services.completion = service;
    app.tabCreated.push_back([weak = app.weak_from_this(), service](TabItem& item) {
        auto root = weak.lock();
        auto* tab = dynamic_cast<SessionTabItem*>(&item);
        if (root && tab)
            service->attach(tab->tab(), *root);
    });
}

} // namespace ostrel::app
