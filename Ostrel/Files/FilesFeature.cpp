#include "Ostrel/Files/FilesFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Files/FilesService.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tunnels/TunnelsDialog.h"
#include "Ostrel/UI/WidgetSheet.h"

#include "OstrelAppCore/Workspace/Workspace.h"

namespace ostrel::app {

void FilesFeature::install(AppState& app)
{
    // Left by a run that ended without signing out.
    DragFolders::removeAll();
    auto service = std::make_shared<FilesService>(app.shared_from_this());
    app.services.files = service;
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
    const auto isSsh = [](const data::ClientRow& client) { return client.protocol == "ssh"; };
    app.clientActions.emplace_back("Files", openWindow, isSsh);
    app.clientActions.emplace_back(
        "Tunnels\u2026",
        [weakApp](const data::ClientRow& client) {
            if (const auto self = weakApp.lock(); self && self->parts().showTunnels)
                self->parts().showTunnels(*self, client);
        },
        isSsh);
    if (const auto center = app.settingsCenter())
        center->openFiles = openWindow;
}

void FilesFeature::showTunnels(AppState& app, const data::ClientRow& client)
{
    const auto workspace = app.workspace.get();
    const auto fresh = workspace ? workspace->client(client.id) : std::nullopt;
    auto model = std::make_shared<TunnelsModel>(app.shared_from_this(), fresh.value_or(client));
    const std::weak_ptr<AppState> weak = app.shared_from_this();
    app.sheet.set(AppSheet(std::make_shared<WidgetSheet>([model, weak]() -> QWidget* {
        return new TunnelsDialog(model, [weak] {
            if (const auto self = weak.lock())
                self->sheet.set(std::nullopt);
        });
    })));
}

QWidget* FilesFeature::panel(const std::shared_ptr<AppState>& app, const std::shared_ptr<SessionTab>& tab)
{
    return new FilesPanelView(tab, app);
}

} // namespace ostrel::app
