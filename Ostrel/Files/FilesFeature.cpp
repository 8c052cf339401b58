#include "Ostrel/Files/FilesFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Files/EditorWindow.h"

namespace ostrel::app {

void FilesFeature::install(AppState& app)
{
    // The sign-out and quit questions have named unsaved editors before this runs.
    app.signOutHooks.push_back([] { EditorWindowController::closeAll(); });
}

} // namespace ostrel::app
