#include "Ostrel/Files/FilesFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Files/FilesService.h"
#include "Ostrel/Settings/SettingsCenter.h"

namespace ostrel::app {

std::shared_ptr<FilesService> AppState::files() const
{
    return service<FilesService>("files");
}

void FilesFeature::install(AppState& app)
{
    // Left by a run that ended without signing out.
    DragFolders::removeAll();
    auto service = std::make_shared<FilesService>(app.shared_from_this());
    app.registerService("files", service);
    // The sign-out and quit questions have named unsaved editors before this runs.
    app.signOutHooks.push_back([weak = std::weak_ptr<FilesService>(service)] {
        if (auto files = weak.lock())
            files->closeAll();
        else
            EditorWindowController::closeAll();
    });
    const std::weak_ptr<AppState> weakApp = app.shared_from_this();
    const auto openWindow = [weakApp](const data::ClientRow& client) {
        if (const auto self = weakApp.lock())
            if (const auto files = self->files())
                files->openWindow(client);
    };
    app.clientActions.emplace_back("Files", openWindow,
                                   [](const data::ClientRow& client) { return client.protocol == "ssh"; });
    if (const auto center = app.settingsCenter())
        center->openFiles = openWindow;
}

QWidget* FilesFeature::panel(const std::shared_ptr<AppState>& app, const std::shared_ptr<SessionTab>& tab)
{
    return new FilesPanelView(tab, app);
}

} // namespace ostrel::app
