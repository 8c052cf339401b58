#include "Ostrel/Home/MainView.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Audit/AuditPage.h"
#include "Ostrel/People/PeoplePage.h"

#include "Ostrel/Accounts/AccountsPage.h"
#include "Ostrel/UI/ViewText.h"

#include "Ostrel/Home/FavoritesBar.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/Home/HomePage.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/Settings/SettingsPage.h"
#include "Ostrel/Assistant/ModelsPage.h"
#include "Ostrel/Scanner/ScannerFeature.h"
#include "Ostrel/Snippets/SnippetsFeature.h"
#include "Ostrel/Transfer/TransferPage.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using views::q;

using views::clear;

// A plain-style button: its label alone, in a colour of the theme, 12-pixel semibold.
QPushButton* plainButton(const QString& text, ThemeRole color, const QString& help)
{
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(help);
    QFont font = button->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    button->setFont(font);
    button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1;padding:0;}")
                              .arg(Theme::color(color).name()));
    return button;
}

} // namespace

PageViews standardPages()
{
    return {{Page::Home, [](WindowHost& host) -> QWidget* { return new HomePage(host); }},
            {Page::Accounts, [](WindowHost& host) -> QWidget* { return new AccountsPage(host.accounts()); }},
            {Page::Settings, [](WindowHost& host) -> QWidget* { return new SettingsPage(host); }},
            {Page::Models, [](WindowHost& host) -> QWidget* { return new ModelsPage(host.root()); }},
            {Page::Snippets, SnippetsFeature::page},
            {Page::Scanner, ScannerFeature::page},
            {Page::People, [](WindowHost& host) -> QWidget* {
                 const auto people = host.people();
                 if (const auto app = host.root(); app && app->isDemo())
                     return PeoplePage::demo();
                 if (!people)
                     return PeoplePage::signedOut();
                 return new PeoplePage(people);
             }},
            {Page::Transfer, [](WindowHost& host) -> QWidget* { return new TransferPage(host); }},
            {Page::Audit, [](WindowHost& host) -> QWidget* {
                 const auto app = host.root();
                 return app ? new AuditPage(app) : nullptr;
             }}};
}

TopStrip::TopStrip(WindowHost& host, QWidget* parent) : QWidget(parent), m_host(host)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    reload();
}

void TopStrip::reload()
{
    clear(layout());
    auto& host = m_host;
    const auto* workspace = host.workspace();
    const bool favorites = workspace && !workspace->favorites().empty();
    const std::string notice = workspace ? host.noPromptNotice() : std::string();
    const auto update = host.update();
    m_visible = favorites || !notice.empty() || update;
    setVisible(m_visible);
    if (!m_visible)
        return;
    auto* row = new QWidget;
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(10, 4, 10, 4);
    items->setSpacing(8);
    if (favorites)
        items->addWidget(new FavoritesBar(host, BarForm::Compact));
    items->addStretch(1);
    if (!notice.empty()) {
        auto* button = plainButton(q(notice), ThemeRole::Danger,
                                   QStringLiteral("AI tools are using your saved hosts and logins without asking you "
                                                  "first. Click to change it in Settings."));
        connect(button, &QPushButton::clicked, button, [&host] { host.setPage(Page::Settings); });
        items->addWidget(button);
    }
    if (update) {
        auto* button = plainButton(QStringLiteral("Update %1").arg(q(update->shortVersion)), ThemeRole::Accent,
                                   QStringLiteral("A newer Ostrel is available"));
        connect(button, &QPushButton::clicked, button, [&host] { host.openUpdate(); });
        items->addWidget(button);
    }
    layout()->addWidget(row);
    layout()->addWidget(new Rule(Qt::Horizontal));
}

void TopStrip::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

PageHost::PageHost(Page page, QWidget* view, QWidget* parent) : QWidget(parent), m_page(page), m_view(view)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_view)
        layout->addWidget(m_view);
    setAutoFillBackground(false);
}

void PageHost::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::bg());
}

// The terminal area at the bottom and the page host over it, both filling the area.
class MainView::WorkArea : public QWidget {
public:
    using QWidget::QWidget;

    // As small as the largest of its children allows, so a page's header is never cut.
    QSize minimumSizeHint() const override
    {
        QSize out(0, 0);
        for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (child->isVisibleTo(this))
                out = out.expandedTo(child->minimumSizeHint());
        return out;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(QRect(QPoint(), event->size()));
    }
};

MainView::MainView(WindowHost& host, QWidget* terminalArea, PageViews pages, QWidget* parent)
    : QWidget(parent), m_host(host), m_pages(std::move(pages))
{
    std::set<Page> listed;
    for (const auto& [page, factory] : m_pages)
        listed.insert(page);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = new Sidebar(host, listed);
    m_sidebar->setFixedWidth(240);
    row->addWidget(m_sidebar);
    m_rule = new Rule(Qt::Vertical);
    row->addWidget(m_rule);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    m_strip = new TopStrip(host);
    column->addWidget(m_strip);
    m_work = new WorkArea;
    m_terminal = terminalArea ? terminalArea : new QWidget;
    m_terminal->setParent(m_work);
    column->addWidget(m_work, 1);
    row->addLayout(column, 1);

    QPointer<MainView> self(this);
    host.observe([self] {
        if (!self || self->m_reloadQueued)
            return;
        // Later, on the main queue: the change may come from a button the reload deletes.
        self->m_reloadQueued = true;
        QTimer::singleShot(0, self, [self] {
            if (!self)
                return;
            self->m_reloadQueued = false;
            self->reload();
        });
    });
    reload();
}

void MainView::reload()
{
    const bool shown = m_host.sidebarShown();
    m_sidebar->setVisible(shown);
    m_rule->setVisible(shown);
    m_sidebar->reload();
    m_strip->setVisible(m_host.hasSettingsCenter());
    if (m_host.hasSettingsCenter())
        m_strip->reload();
    showPage();
}

void MainView::showPage()
{
    const auto page = m_host.page();
    const auto found = page ? m_pages.find(*page) : m_pages.end();
    if (m_pageHost && (!page || m_pageHost->page() != *page || found == m_pages.end())) {
        m_pageHost->hide();
        m_pageHost->deleteLater();
        m_pageHost = nullptr;
        m_work->updateGeometry();
    }
    if (found == m_pages.end()) {
        m_terminal->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        return;
    }
    if (!m_pageHost) {
        m_pageHost = new PageHost(*page, found->second(m_host), m_work);
        m_pageHost->setGeometry(m_work->rect());
        m_pageHost->show();
        m_pageHost->raise();
        m_work->updateGeometry();
    } else if (auto* home = dynamic_cast<HomePage*>(m_pageHost->view())) {
        home->reload();
    } else if (auto* shown = dynamic_cast<ReloadingPage*>(m_pageHost->view())) {
        shown->reload();
    }
    // Covered and out of the pointer's reach, but kept running.
    m_terminal->setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void MainView::selectedTabChanged()
{
    m_host.setPage(std::nullopt);
    QPointer<MainView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->m_host.focusCurrentTab();
    });
}

void MainView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::bg());
}

QWidget* showMainWindow(WindowHost& host, QWidget* terminalArea, PageViews pages)
{
    auto* window = new MainView(host, terminalArea, std::move(pages));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("main"));
    window->setWindowTitle(QStringLiteral("Ostrel"));
    window->resize(1200, 760);
    Theme::textColour(window, ThemeRole::Text);
    window->show();
    return window;
}

} // namespace ostrel::app
