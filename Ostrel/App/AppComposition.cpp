#include "Ostrel/App/AppComposition.h"

#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Appearance/AppearanceDialogs.h"
#include "Ostrel/Assistant/ChatPanel.h"
#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Files/FilesFeature.h"
#include "Ostrel/Transfer/TransferService.h"
#include "Ostrel/HostTransfer/HostTransferMenus.h"
#include "Ostrel/Tabs/AppTabsRoot.h"
#include "Ostrel/Tabs/BenchWindow.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/Tabs/TerminalArea.h"
#include "OstrelTerminalView/TerminalView.h"

#include <algorithm>

namespace ostrel::app {

AppParts AppComposition::parts()
{
    AppParts parts = AppParts::standard();
    parts.installBackground = BackgroundFeature::install;
    // The transfer service comes right after the accounts, before the AI tools that use it.
    const auto accounts = std::find_if(parts.features.begin(), parts.features.end(),
                                       [](const Feature& feature) { return feature.name == "accounts"; });
    parts.features.insert(accounts == parts.features.end() ? accounts : accounts + 1,
                          {"transfer", TransferFeature::install});
    parts.importClients = TransferFeature::importClients;
    parts.moveHosts = HostTransferMenus::popUpMoveHosts;
    HostTransferMenus::installPictureReaders();
    parts.tabAppearanceSheet = TabAppearanceDialog::sheet;
    parts.clientAppearanceSheet = ClientAppearanceDialog::sheet;
    parts.showTunnels = FilesFeature::showTunnels;
    parts.runBench = [](const std::optional<std::string>& resultFile) { BenchWindow::run(resultFile); };
    return parts;
}

WindowedParts AppComposition::window(const std::shared_ptr<AppState>& app)
{
    WindowedParts out;
    out.model = std::make_shared<TabsModel>();
    out.tabsRoot = std::make_shared<AppTabsRoot>(app);
    out.model->app = out.tabsRoot;
    out.model->present = qtTabAlerts();
    out.model->makeView = [] { return std::make_unique<TabTerminalView>(); };
    out.tabs = std::make_shared<TabsList>(out.model);
    app->tabs = out.tabs;
    app->tabModel = out.model;
    const PanelFactory panels = [weak = std::weak_ptr<AppState>(app)](SidePanel panel,
                                                                     const std::shared_ptr<SessionTab>& tab) -> QWidget* {
        if (panel == SidePanel::Files)
            return FilesFeature::panel(weak.lock(), tab);
        if (panel == SidePanel::Chat)
            return new ChatPanelView(tab, weak);
        return nullptr;
    };
    const TabViews views{out.model, out.tabsRoot, panels};
    out.window = new AppWindow(app, views);
    out.windows = std::make_shared<TabWindowsQt>(out.window, views);
    out.model->windows = out.windows;
    return out;
}

} // namespace ostrel::app
