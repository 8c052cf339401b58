#include "Ostrel/Background/BackgroundFeature.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Control/ControlService.h"
#include "Ostrel/Transfer/TransferService.h"

#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FilesService.h"

#include "Ostrel/App/AppIcon.h"

#include "Ostrel/Background/LoginItem.h"
#include "Ostrel/App/ProcessEntry.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelSessions/Ssh/SshSession.h"
#include "OstrelAppCore/Launch/ShowChannel.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Product.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <future>
#include <mutex>

namespace ostrel::app {

namespace {

// The process-wide settings, as the root state's command line decides them (a demo run keeps
// its own file); the first use decides for the process.
core::AppSettings& sharedSettings(const std::weak_ptr<AppState>& app)
{
    const auto state = app.lock();
    return SettingsFeature::settings(state ? state->arguments() : std::vector<std::string>{});
}

std::mutex trayLock;
std::function<bool()> trayAvailable;

bool trayShown(const QSystemTrayIcon* tray)
{
    std::function<bool()> available;
    {
        std::lock_guard lock(trayLock);
        available = trayAvailable;
    }
    if (!tray)
        return false;
    return available ? available() : QSystemTrayIcon::isSystemTrayAvailable() && tray->isVisible();
}

// Turns a click on the adopted window's close button into a hide when the rule says so.
class CloseInterceptor : public QObject {
public:
    explicit CloseInterceptor(std::function<bool(QWidget&)> hide) : m_hide(std::move(hide)) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            if (auto* window = qobject_cast<QWidget*>(watched); window && m_hide(*window)) {
                event->ignore();
                return true;
            }
        return false;
    }

private:
    std::function<bool(QWidget&)> m_hide;
};

// Seen by the whole application, before any window: Ctrl+Q that no window's menu took (the
// main window closed, a pop-out or a Files window in front) still quits, and the close of the
// last window asks what quitting asks, unless the main window waits in the tray. The main window's own close goes
// through its CloseInterceptor, which knows the tray.
class QuitGuard : public QObject {
public:
    QuitGuard(std::function<void()> quit, std::function<bool(QWidget&)> asks)
        : m_quit(std::move(quit)), m_asks(std::move(asks))
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Q && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier
                && !key->isAutoRepeat() && !QApplication::activeModalWidget()) {
                m_quit();
                return true;
            }
        } else if (event->type() == QEvent::Close) {
            auto* window = qobject_cast<QWidget*>(watched);
            if (window && window->isWindow() && m_asks(*window)) {
                event->ignore();
                return true;
            }
        }
        return false;
    }

private:
    std::function<void()> m_quit;
    std::function<bool(QWidget&)> m_asks;
};

// No other window of the person's is open: closing this one would end the application.
bool isLastWindow(const QWidget& closing)
{
    if (!closing.isVisible() || closing.windowType() != Qt::Window)
        return false;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != &closing && window->isVisible() && window->windowType() == Qt::Window)
            return false;
    return true;
}

bool anyWindowShown()
{
    const auto windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(),
                       [](const QWidget* window) { return window->isVisible() && window->windowType() == Qt::Window; });
}

} // namespace

std::string SingleCopy::name()
{
    return ProcessEntry::lockName();
}

std::string SingleCopy::showNotification()
{
    return core::ShowChannel::notificationName(name());
}

std::unique_ptr<core::InstanceLock>& SingleCopy::lock()
{
    static std::unique_ptr<core::InstanceLock> held;
    return held;
}

BackgroundController::BackgroundController() = default;

BackgroundController::~BackgroundController()
{
    *m_alive = false;
    stop();
}

void BackgroundController::setTrayAvailable(std::function<bool()> available)
{
    std::lock_guard lock(trayLock);
    trayAvailable = std::move(available);
}

bool BackgroundController::signedIn() const
{
    const auto state = app.lock();
    return state && state->signedIn.get() && state->workspace.get();
}

void BackgroundController::start(const std::shared_ptr<AppState>& state, const std::shared_ptr<TabList>& model,
                                 bool background)
{
    app = state;
    tabs = model;
    m_hideAtStart = background;
    m_waitsWhenLocked = background;

    m_tray = std::make_unique<QSystemTrayIcon>(AppIcon::icon());
    m_menu = std::make_unique<QMenu>();
    QObject::connect(m_menu.get(), &QMenu::aboutToShow, m_menu.get(), [this] { rebuildMenu(); });
    m_tray->setContextMenu(m_menu.get());
    // A click on the icon itself opens the window, as a tray icon does on Linux desktops.
    QObject::connect(m_tray.get(), &QSystemTrayIcon::activated, m_tray.get(), [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
            open();
    });
    rebuildMenu();
    m_tray->show();

    // The main window is looked for after every pass of the event loop.
    m_adoption = std::make_unique<QObject>();
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, m_adoption.get(), [this] { adopt(); });

    // A second start asks through the show channel; the channel calls on its own thread.
    try {
        // Answered once the main thread has shown the window, so a start that asks a copy
        // whose main thread is stuck can say so.
        m_show = std::make_unique<core::ShowChannel>(SingleCopy::name(), [alive = std::weak_ptr<bool>(m_alive), this] {
            auto shown = std::make_shared<std::promise<void>>();
            auto done = shown->get_future();
            platform::MainQueue::post([alive, this, shown] {
                if (auto living = alive.lock(); living && *living)
                    open();
                shown->set_value();
            });
            if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
                return false;
            try {
                done.get();
                return true;
            } catch (const std::future_error&) {
                return false;   // dropped unrun: the application is ending
            }
        });
    } catch (const std::exception&) {
        // Another copy listens already; this one is not the single copy.
    }

    m_quitGuard = std::make_unique<QuitGuard>(
        [alive = std::weak_ptr<bool>(m_alive), this] {
            if (auto living = alive.lock(); living && *living && requestQuit)
                requestQuit();
        },
        [alive = std::weak_ptr<bool>(m_alive), this](QWidget& closing) {
            const auto living = alive.lock();
            return living && *living && &closing != m_adopted.data() && asksBeforeClosing(closing);
        });
    qApp->installEventFilter(m_quitGuard.get());
    // Whether the end of the last window ends the application is decided here: not while the
    // main window waits in the tray, else it quits (a close that would have ended it unasked
    // was turned into the quit's request above; this is for a window that went another way).
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, m_quitGuard.get(), [this] {
        if (!quitting && !keepsRunningWithoutWindows())
            QCoreApplication::quit();
    });

    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(4000);
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { refreshTooltip(); });
    m_timer->start();
    adopt();
    refreshTooltip();
}

void BackgroundController::stop()
{
    if (m_timer)
        m_timer->stop();
    m_timer.reset();
    m_adoption.reset();
    m_quitGuard.reset();
    QGuiApplication::setQuitOnLastWindowClosed(true);
    if (m_tray)
        m_tray->hide();
    m_tray.reset();
    m_menu.reset();
    m_show.reset();
    if (m_adopted && m_interceptor)
        m_adopted->removeEventFilter(m_interceptor.get());
    m_interceptor.reset();
    SingleCopy::lock().reset();
}

QWidget* BackgroundController::mainWindow() const
{
    std::vector<QWidget*> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (m_closed.count(window) && !window->isVisible())
            continue;
        if (window->objectName().startsWith("main"))
            windows.push_back(window);
    }
    for (QWidget* window : windows)
        if (window->isVisible())
            return window;
    for (QWidget* window : windows)
        if (window == m_adopted)
            return window;
    return windows.empty() ? nullptr : windows.front();
}

void BackgroundController::adopt()
{
    QWidget* window = mainWindow();
    if (!window)
        return;
    if (window->isVisible()) {
        m_closed.erase(window);
        hiddenToMenuBar = false;   // shown again, however it came back
    }
    if (window != m_adopted || !m_interceptor) {
        if (m_adopted && m_interceptor)
            m_adopted->removeEventFilter(m_interceptor.get());
        m_interceptor = std::make_unique<CloseInterceptor>([alive = std::weak_ptr<bool>(m_alive), this](QWidget& closing) {
            const auto living = alive.lock();
            if (!living || !*living)
                return false;
            if (hide(closing) || asksBeforeClosing(closing))
                return true;
            m_closed.insert(&closing);   // it really closes
            return false;
        });
        window->installEventFilter(m_interceptor.get());
        m_adopted = window;
    }
    if (m_hideAtStart && window->isVisible()) {
        m_hideAtStart = false;
        window->hide();
        hiddenToMenuBar = true;
    }
}

bool BackgroundController::keepsRunningWithoutWindows() const
{
    return (hiddenToMenuBar || m_locking) && trayShown(m_tray.get());
}

bool BackgroundController::asksBeforeClosing(QWidget& window)
{
    if (quitting || !requestQuit || keepsRunningWithoutWindows() || !isLastWindow(window))
        return false;
    // After the close event: the question is a window of its own. Quitting closes this window
    // with the others; declined, it stays.
    QTimer::singleShot(0, qApp, [alive = std::weak_ptr<bool>(m_alive), this] {
        if (auto living = alive.lock(); living && *living && m_quitGuard && requestQuit && !quitting)
            requestQuit();
    });
    return true;
}

bool BackgroundController::hide(QWidget& window)
{
    if (!trayShown(m_tray.get()))
        return false;
    const bool keepRunning = sharedSettings(app).closeKeepsRunning();
    if (!core::BackgroundLogic::shouldHideOnClose({.menuBarAvailable = true,
                                                   .keepRunning = keepRunning,
                                                   .quitting = quitting,
                                                   .signedIn = signedIn(),
                                                   .waitsWhenLocked = m_waitsWhenLocked}))
        return false;
    window.hide();
    hiddenToMenuBar = true;
    refreshTooltip();
    showHint();
    return true;
}

void BackgroundController::showHint()
{
    auto& settings = sharedSettings(app);
    if (settings.trayHintDone())
        return;
    // Offered once per settings file, even when it cannot be shown.
    settings.setTrayHintDone(true);
    if (!m_tray || !QSystemTrayIcon::supportsMessages())
        return;
    m_tray->showMessage(core::BackgroundLogic::hintTitle, core::BackgroundLogic::hintText, QSystemTrayIcon::Information,
                        8000);
}

void BackgroundController::open()
{
    m_hideAtStart = false;
    if (QWidget* window = mainWindow()) {
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
        window->raise();
        window->activateWindow();
    } else if (openMainWindow) {
        openMainWindow();
    }
    hiddenToMenuBar = false;
    refreshTooltip();
}

std::string BackgroundController::describe(const sessions::PortForwardInfo& info, const std::string& name)
{
    const std::string bound = std::to_string(info.boundPort);
    const std::string target = info.spec.targetHost.value_or("") + ":" + std::to_string(info.spec.targetPort);
    switch (info.spec.kind) {
    case sessions::PortForwardKind::Local:
        return "127.0.0.1:" + bound + " on this computer to " + target + " through " + name;
    case sessions::PortForwardKind::Remote:
        return "port " + bound + " on " + name + " to " + target + " from this computer";
    case sessions::PortForwardKind::Dynamic:
        break;
    }
    return "SOCKS proxy on 127.0.0.1:" + bound + " through " + name;
}

core::OpenWork BackgroundController::work() const
{
    const auto state = app.lock();
    if (!state || !signedIn())
        return {};
    core::OpenWork work;
    std::vector<std::array<uint8_t, 16>> aiForwards;
    if (const auto control = state->control()) {
        work.tunnels = control->openTunnelNames();
        aiForwards = control->openTunnelForwards();
    }

    // Every SSH connection in use, each once under the first name met: the tabs' and panes'
    // (by their saved client, else their title), then the background ones.
    std::vector<std::pair<std::shared_ptr<sessions::SshConnection>, std::string>> connections;
    const auto add = [&](std::shared_ptr<sessions::SshConnection> connection, std::string name) {
        if (connection && std::none_of(connections.begin(), connections.end(),
                                       [&](const auto& seen) { return seen.first == connection; }))
            connections.emplace_back(std::move(connection), std::move(name));
    };
    if (const auto model = state->tabModel.lock())
        for (const auto& pane : model->allPanes())
            if (const auto ssh = std::dynamic_pointer_cast<sessions::SshSession>(pane->session()))
                add(ssh->connection(), pane->client ? pane->client->name : pane->title.get());
    if (state->connections) {
        const auto workspace = state->workspace.get();
        for (const auto& background : state->connections->openBackground()) {
            const auto client = workspace ? workspace->client(background.client) : std::nullopt;
            add(background.connection, client ? client->name : std::string("a client"));
        }
    }
    for (const auto& [connection, name] : connections)
        for (const auto& forward : connection->forwards()->list())
            if (forward.isActive && std::find(aiForwards.begin(), aiForwards.end(), forward.id) == aiForwards.end())
                work.tunnels.push_back(describe(forward, name));

    if (const auto transfer = TransferFeature::transfer(*state))
        work.transfers = transfer->copiesInProgress();
    if (const auto files = state->files()) {
        const auto copies = files->copiesInProgress();
        work.transfers.insert(work.transfers.end(), copies.begin(), copies.end());
    }
    work.unsavedFiles = EditorWindowController::unsaved();
    if (const auto control = state->control())
        work.aiSessions = control->openSessionNames();
    return work;
}

void BackgroundController::refreshTooltip()
{
    if (m_tray)
        m_tray->setToolTip(views::q(core::BackgroundLogic::tooltip(signedIn(), work())));
}

void BackgroundController::rebuildMenu()
{
    if (!m_menu)
        return;
    m_menu->clear();
    const auto alive = std::weak_ptr<bool>(m_alive);
    const auto guarded = [alive, this](auto act) {
        return [alive, this, act] {
            if (auto living = alive.lock(); living && *living)
                act(*this);
        };
    };
    QObject::connect(m_menu->addAction("Open Ostrel"), &QAction::triggered, m_menu.get(),
                     guarded([](BackgroundController& self) { self.open(); }));
    m_menu->addSeparator();
    const auto current = work();
    m_menu->addAction(views::q(core::BackgroundLogic::status(signedIn(), current)))->setEnabled(false);

    const auto state = app.lock();
    const auto workspace = state ? state->workspace.get() : nullptr;
    const bool aiOn = workspace && workspace->setting("mcp.enabled").value_or("") != "off";
    QAction* ai = m_menu->addAction(views::q(core::BackgroundLogic::aiToolsLine(aiOn)));
    ai->setCheckable(true);
    ai->setChecked(aiOn);
    ai->setEnabled(signedIn() && workspace);
    QObject::connect(ai, &QAction::triggered, m_menu.get(), guarded([](BackgroundController& self) { self.flipAiTools(); }));

    QAction* lock = m_menu->addAction("Lock / Sign out");
    lock->setEnabled(signedIn());
    QObject::connect(lock, &QAction::triggered, m_menu.get(), guarded([](BackgroundController& self) { self.lockRequest(); }));

    if (LoginItem::available()) {
        QAction* login = m_menu->addAction("Start at login");
        login->setCheckable(true);
        login->setChecked(LoginItem::isOn());
        QObject::connect(login, &QAction::triggered, m_menu.get(), [] {
            if (const auto problem = LoginItem::set(!LoginItem::isOn()))
                Prompts::inform(*problem);
        });
    } else {
        m_menu->addAction("Start at login (needs the installed app)")->setEnabled(false);
    }
    m_menu->addSeparator();
    QObject::connect(m_menu->addAction("Quit Ostrel"), &QAction::triggered, m_menu.get(),
                     guarded([](BackgroundController& self) {
                         if (self.requestQuit)
                             self.requestQuit();
                         else
                             QApplication::quit();
                     }));
    refreshTooltip();
}

void BackgroundController::flipAiTools()
{
    const auto state = app.lock();
    const auto workspace = state ? state->workspace.get() : nullptr;
    if (!workspace)
        return;
    const bool wasOn = workspace->setting("mcp.enabled").value_or("") != "off";
    try {
        workspace->setSetting("mcp.enabled", wasOn ? std::optional<std::string>("off") : std::nullopt);
    } catch (const std::exception&) {
        // The menu shows the stored state the next time it opens.
    }
    state->vaultVersion.set(state->vaultVersion.get() + 1);
}

void BackgroundController::lockRequest()
{
    const auto state = app.lock();
    if (!state || !signedIn())
        return;
    if (const auto text = core::BackgroundLogic::confirmText(work(), "Locking Ostrel")) {
        if (!Prompts::confirm("Lock Ostrel?", *text, "Lock", Destructive::Yes))
            return;
    }
    m_waitsWhenLocked = true;
    // The lock closes the pop-out windows with the tabs; the last of them closing is no quit.
    m_locking = true;
    state->lock();
    m_locking = false;
    if (!anyWindowShown())
        hiddenToMenuBar = true;   // locked, waiting in the tray
    refreshTooltip();
}

BackgroundController& BackgroundFeature::controller()
{
    static BackgroundController* shared = new BackgroundController();   // lives to the process's end
    return *shared;
}

void BackgroundFeature::install(AppState& state)
{
    auto& shared = controller();
    shared.app = state.shared_from_this();
    shared.refreshTooltip();
}

} // namespace ostrel::app
