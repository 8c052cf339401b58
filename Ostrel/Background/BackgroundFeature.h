#pragma once
// The tray mode: the system tray icon that stands for the running application, its menu and
// tooltip, taking over the main window's close button to hide the window instead when the
// rules allow, the one-time hint, bringing the window back (also when a second start asks
// through the show channel), and the work that quitting or locking would end.

#include "OstrelAppCore/Launch/BackgroundLogic.h"
#include "OstrelAppCore/Launch/InstanceLock.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <set>
#include <string>

class QMenu;
class QObject;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace ostrel::core {
class ShowChannel;
}
namespace ostrel::sessions {
struct PortForwardInfo;
}

namespace ostrel::app {

class AppState;
class TabList;

// The one running copy: its instance name, the show notification, and the lock it holds.
namespace SingleCopy {
    std::string name();
    std::string showNotification();
    std::unique_ptr<core::InstanceLock>& lock();
} // namespace SingleCopy

class BackgroundController {
public:
    BackgroundController();
    ~BackgroundController();
    BackgroundController(const BackgroundController&) = delete;
    BackgroundController& operator=(const BackgroundController&) = delete;

    std::weak_ptr<AppState> app;
    std::weak_ptr<TabList> tabs;
    std::function<void()> openMainWindow;
    // Asks the application to quit (its confirmation over open work applies).
    std::function<void()> requestQuit;
    bool quitting = false;
    bool hiddenToMenuBar = false;

    void start(const std::shared_ptr<AppState>& state, const std::shared_ptr<TabList>& model, bool background);
    void stop();
    void open();
    QWidget* mainWindow() const;
    // What quitting or locking would end: nothing while signed out; else the AI tools'
    // sessions, their tunnels and every other active forward of the SSH connections in use,
    // and the copies of the Transfer page and the file panels.
    core::OpenWork work() const;
    // One line for a running forward carried by the connection called `name`.
    static std::string describe(const sessions::PortForwardInfo& info, const std::string& name);
    void refreshTooltip();
    // Finds the main window and takes over its close button; runs after every event-loop pass.
    void adopt();
    // The close rule: true when the window was hidden and must not close.
    bool hide(QWidget& window);
    // The close of the last window is a quit unless the main window waits in the tray: true
    // when it was turned into the quit's request (which asks about running work) and the
    // window must not close yet.
    bool asksBeforeClosing(QWidget& window);
    // The main window is hidden in a tray that shows (or a lock from the tray is closing the
    // windows): the last other window may close and the application keeps running.
    bool keepsRunningWithoutWindows() const;
    void lockRequest();
    bool signedIn() const;

    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
    QMenu* menu() const { return m_menu.get(); }
    // Rebuilds the tray menu (done each time it opens).
    void rebuildMenu();
    // Seam: whether the desktop shows tray icons (none under the offscreen platform).
    static void setTrayAvailable(std::function<bool()> available);

private:
    void showHint();
    void flipAiTools();

    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QTimer> m_timer;
    std::unique_ptr<QObject> m_interceptor;
    std::unique_ptr<QObject> m_adoption;
    std::unique_ptr<QObject> m_quitGuard;
    std::unique_ptr<core::ShowChannel> m_show;
    QPointer<QWidget> m_adopted;
    std::set<QWidget*> m_closed;
    bool m_hideAtStart = false;
    bool m_waitsWhenLocked = false;
    bool m_locking = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

namespace BackgroundFeature {
    BackgroundController& controller();
    // Hands the root state to the controller after sign-in and refreshes the tooltip.
    void install(AppState& app);
} // namespace BackgroundFeature

} // namespace ostrel::app
