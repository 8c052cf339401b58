#include "Ostrel/Snippets/SnippetsFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/App/WindowHost.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Snippets/SnippetDialogs.h"
#include "Ostrel/Snippets/SnippetsPage.h"
#include "Ostrel/UI/WidgetSheet.h"

namespace ostrel::app {

void SnippetsFeature::install(AppState& app)
{
    const auto center = app.settingsCenter();
    if (!center)
        return;
    center->snippetDialog = [weak = app.weak_from_this()](const std::string& name, const std::string& body,
                                                          std::function<void(const std::string&)> insert)
        -> std::shared_ptr<SheetContent> {
        return std::make_shared<WidgetSheet>([weak, name, body, insert]() -> QWidget* {
            return new SnippetFillDialog(weak.lock(), name, body, insert);
        });
    };
}

QWidget* SnippetsFeature::page(WindowHost& host)
{
    const auto app = host.root();
    return app ? new SnippetsPage(app) : nullptr;
}

} // namespace ostrel::app
