#include "Ostrel/App/AppWindow.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/App/AppCommands.h"
#include "Ostrel/App/AppMenus.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/App/StartupProblem.h"
#include "Ostrel/Assistant/SearchPalette.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/SignIn/SignInView.h"

#include <QMenuBar>

#include <QMetaObject>
#include <QGridLayout>

namespace ostrel::app {

AppWindow::AppWindow(std::shared_ptr<AppState> app, std::optional<TabViews> tabs, QWidget* parent)
    : QWidget(parent), m_app(std::move(app)), m_tabs(std::move(tabs))
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Ostrel"));
    resize(1100, 700);
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(0);
    auto* bar = new QMenuBar(this);
    m_grid->setMenuBar(bar);
    // The window is never smaller than its floor, nor than what the content needs.
    m_grid->setSizeConstraint(QLayout::SetMinimumSize);
    m_grid->setColumnMinimumWidth(0, MinimumWidth);
    m_grid->setRowMinimumHeight(0, MinimumHeight - bar->sizeHint().height());
    installMenus(*bar, [app = std::weak_ptr<AppState>(m_app)] {
        const auto state = app.lock();
        return state ? AppCommands::build(state->tabs.lock(), state, [site = state->site()] { HelpFeature::open(std::nullopt, site); })
                     : std::vector<CommandMenu>{};
    });
    const auto changed = [this, alive = std::weak_ptr<bool>(m_alive)] {
        // Rebuilt once after the change settles, never inside the root state's own call.
        if (alive.expired() || m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(this, [this] { m_queued = false; rebuild(); }, Qt::QueuedConnection);
    };
    m_app->signedIn.observe(changed);
    m_app->signIn.observe(changed);
    m_app->startupError.observe(changed);
    m_app->waitingForKeyring.observe(changed);
    rebuild();
    m_sheets = std::make_unique<SheetPresenter>(m_app, this);
}

AppWindow::~AppWindow()
{
    *m_alive = false;
    m_sheets.reset();
}


void AppWindow::rebuild()
{
    QWidget* next = nullptr;
    if (*m_app->signedIn) {
        m_host = std::make_unique<RootWindowHost>(m_app);
        next = new MainView(*m_host, m_tabs ? new TerminalArea(*m_tabs) : nullptr);
    } else if (const auto model = std::dynamic_pointer_cast<SignInModel>(*m_app->signIn)) {
        next = new SignInView(model, m_app->site());
    } else if (*m_app->signIn) {
        // A sign-in played by someone else (a test's) has no window of its own.
        next = new QWidget;
    } else {
        next = new StartupProblem(*m_app->waitingForKeyring ? AppState::keyringWaitText : *m_app->startupError);
    }
    if (m_content) {
        m_grid->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_content = next;
    m_grid->addWidget(next, 0, 0);
    // The search-or-ask palette lies over the whole window while signed in; it follows its size.
    if (m_overlay) {
        m_overlay->hide();
        m_overlay->deleteLater();
        m_overlay = nullptr;
    }
    if (*m_app->signedIn)
        m_overlay = new SearchOverlay(m_app, this);
    if (!*m_app->signedIn)
        m_host.reset();
}

} // namespace ostrel::app
