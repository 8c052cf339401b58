#include "Ostrel/Home/Sidebar.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"

#include "Ostrel/Home/PageInfo.h"

#include "Ostrel/UI/Controls.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Home/SidebarTree.h"
#include "Ostrel/UI/Symbols.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using views::q;

using views::clear;

// A padded box around one widget.
QWidget* padded(QWidget* inside, int left, int top, int right, int bottom)
{
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(inside);
    return box;
}

// A borderless menu button without an indicator, in Theme::muted.
QToolButton* menuButton(QWidget* label, QMenu* menu, const QString& name)
{
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"
                                         "QToolButton::menu-indicator{image:none;width:0;}"));
    button->setMenu(menu);
    menu->setParent(button, menu->windowFlags());
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // As large as the label, also one of a fixed size that says nothing in its hint.
    button->setMinimumSize(label->sizeHint().expandedTo(label->minimumSize()));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    button->setAccessibleName(name);
    return button;
}

// The search button's label: symbol, text, space and the shortcut, on a raised rounded field.
class SearchButton : public QAbstractButton {
public:
    explicit SearchButton(QWidget* parent = nullptr) : QAbstractButton(parent)
    {
        setFixedHeight(30);
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 0, 10, 0);
        row->setSpacing(8);
        auto* symbol = new SymbolView("magnifyingglass", 12, ThemeRole::Muted);
        auto* shortcut = new ThemedLabel(QStringLiteral("Ctrl+Shift+K"), 11, Weight::Regular, ThemeRole::Faint);
        auto* text = new ThemedLabel(QStringLiteral("Search or ask anything\u2026"), 12, Weight::Regular, ThemeRole::Muted);
        // The sidebar is 240 wide, so the button's label has 196 for all three parts. The
        // Linux shortcut is far longer than its original two glyphs: the text keeps its words,
        // and the shortcut shows only when it fits beside them (the hover help names it).
        const int room = 196 - 2 * 8 - symbol->sizeHint().width() - text->sizeHint().width();
        row->addWidget(symbol);
        row->addWidget(text);
        row->addStretch(1);
        if (shortcut->sizeHint().width() <= room)
            row->addWidget(shortcut);
        else
            delete shortcut;
        for (auto* child : findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        painter.fillPath(path, Theme::raised());
        painter.setPen(QPen(Theme::line(), 1));
        painter.drawPath(path);
    }
};

void addMenuEntry(QMenu& menu, const QString& title, bool enabled, std::function<void()> run)
{
    auto* action = menu.addAction(title);
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, action, [run = std::move(run)] { run(); });
}

} // namespace

SidebarRow::SidebarRow(std::string_view icon, const QString& title, const std::optional<QString>& subtitle,
                       std::optional<ThemeColor> tint, const QString& help, std::function<void()> action,
                       QWidget* parent)
    : QAbstractButton(parent), m_tint(tint.value_or(ThemeColor(ThemeRole::Muted)))
{
    setToolTip(help);
    setAccessibleName(title);
    setText(title);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 5, 16, 5);   // 6 outside the hover shape, 10 inside it
    row->setSpacing(8);
    auto* symbol = new SymbolView(icon, 13, m_tint);
    symbol->setFixedWidth(18);
    row->addWidget(symbol);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto* titleLabel = new ThemedLabel(title, 13, Weight::Regular, ThemeRole::Text);
    lines->addWidget(titleLabel);
    if (subtitle && !subtitle->isEmpty()) {
        m_hasSubtitle = true;
        auto* second = new ThemedLabel(*subtitle, 11, Weight::Regular, ThemeRole::Muted);
        second->setText(second->fontMetrics().elidedText(*subtitle, Qt::ElideMiddle, 180));
        lines->addWidget(second);
    }
    row->addLayout(lines, 1);
    for (auto* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
}

QSize SidebarRow::sizeHint() const
{
    return layout()->sizeHint();
}

void SidebarRow::paintEvent(QPaintEvent*)
{
    if (!m_hover)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(6, 0, -6, 0), 6, 6);
    painter.fillPath(path, Theme::hover());
}

void SidebarRow::enterEvent(QEnterEvent*)
{
    m_hover = true;
    update();
}

void SidebarRow::leaveEvent(QEvent*)
{
    m_hover = false;
    update();
}

void fillClientMenu(QMenu& menu, WindowHost& host, const data::ClientRow& client, MenuPlace place)
{
    const auto actions = host.clientActions();
    std::vector<bool> applies;
    std::vector<std::string> titles;
    for (const auto& action : actions) {
        applies.push_back(action.appliesTo(client));
        titles.push_back(action.title);
    }
    using Kind = ClientMenuEntry::Kind;
    for (const auto& entry : clientMenu(client, applies, host.workspace(), place, titles)) {
        const QString title = q(entry.title);
        switch (entry.kind) {
        case Kind::Connect: addMenuEntry(menu, title, true, [&host, client] { host.connect(client); }); break;
        case Kind::Files: addMenuEntry(menu, title, true, [&host, client] { host.openFiles(client); }); break;
        case Kind::Transfer: addMenuEntry(menu, title, true, [&host, client] { host.openTransfer(client); }); break;
        case Kind::Edit:
            addMenuEntry(menu, title, entry.enabled, [&host, client] { host.openClientDialog(client); });
            break;
        case Kind::Action:
            addMenuEntry(menu, q(actions[entry.action].title), true,
                      [run = actions[entry.action].run, client] {
                          if (run)
                              run(client);
                      });
            break;
        case Kind::Divider: menu.addSeparator(); break;
        case Kind::Delete:
            addMenuEntry(menu, title, entry.enabled, [&host, client] { host.deleteClient(client); });
            break;
        }
    }
}

Sidebar::Sidebar(WindowHost& host, std::set<Page> pages, QWidget* parent)
    : QWidget(parent), m_host(host), m_pages(std::move(pages)), m_top(new QVBoxLayout), m_tree(new SidebarTree(host)),
      m_bottom(new QVBoxLayout)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (auto* part : {m_top, m_bottom}) {
        part->setContentsMargins(0, 0, 0, 0);
        part->setSpacing(0);
    }
    layout->addLayout(m_top);
    layout->addWidget(m_tree, 1);
    layout->addLayout(m_bottom);
    fillTop();
    fillBottom();
}

void Sidebar::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

void Sidebar::reload()
{
    clear(m_top);
    clear(m_bottom);
    fillTop();
    m_tree->reload();
    fillBottom();
}

void Sidebar::fillTop()
{
    auto& host = m_host;
    m_top->addWidget(padded(new ThemedLabel(QStringLiteral("ostrel"), 15, Weight::Semibold, ThemeRole::Text), 14, 12, 14, 4));
    if (const auto* session = host.session(); session && session->org()) {
        auto* org = new QWidget;
        auto* lines = new QVBoxLayout(org);
        lines->setContentsMargins(14, 0, 14, 8);
        lines->setSpacing(1);
        auto* name = new ThemedLabel(QString(), 12, Weight::Semibold, ThemeRole::Text);
        name->setObjectName(QStringLiteral("sidebarOrg"));
        views::showName(name, session->org()->name, 32);
        lines->addWidget(name);
        lines->addWidget(new ThemedLabel(q(roleName(session)), 11, Weight::Regular, ThemeRole::Muted));
        m_top->addWidget(org);
    }

    auto* search = new SearchButton;
    search->setToolTip(QStringLiteral("Search clients, tabs and snippets, or ask the assistant (Ctrl+Shift+K)"));
    search->setAccessibleName(QStringLiteral("Search or ask anything"));
    connect(search, &QAbstractButton::clicked, search, [&host] { host.openSearch(); });
    m_top->addWidget(padded(search, 12, 0, 12, 8));

    auto* navigation = new QWidget;
    auto* entries = new QVBoxLayout(navigation);
    entries->setContentsMargins(0, 0, 0, 8);
    entries->setSpacing(1);
    const auto current = host.page();
    for (const auto& page : AllPages) {
        if (!m_pages.count(page.page))
            continue;
        const std::optional<ThemeColor> tint =
            current == page.page ? std::optional<ThemeColor>(ThemeRole::Accent) : std::nullopt;
        entries->addWidget(new SidebarRow(page.icon, q(page.title), std::nullopt, tint, q(page.title),
                                          [&host, p = page.page] { host.setPage(p); }));
    }
    entries->addWidget(new SidebarRow("questionmark.circle", QStringLiteral("Help"), std::nullopt, std::nullopt,
                                      QStringLiteral("Open Ostrel Help in your browser (Ctrl+?)"),
                                      [&host] { host.openHelp(); }));
    m_top->addWidget(navigation);

    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 4, 14, 4);
    headerRow->addWidget(new ThemedLabel(QStringLiteral("CLIENTS"), 11, Weight::Semibold, ThemeRole::Faint));
    headerRow->addStretch(1);
    auto* plus = new SymbolView("plus", 12, ThemeRole::Muted);
    plus->setFixedSize(22, 20);
    auto* add = menuButton(plus, addMenu(), QStringLiteral("New client or folder"));
    add->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    add->setToolTip(QStringLiteral("New client or folder"));
    headerRow->addWidget(add);
    m_top->addWidget(header);
}

void Sidebar::fillBottom()
{
    m_bottom->addWidget(new Rule(Qt::Horizontal));
    auto* account = new QWidget;
    auto* accountRow = new QHBoxLayout(account);
    accountRow->setContentsMargins(0, 0, 0, 0);
    accountRow->setSpacing(8);
    accountRow->addWidget(new SymbolView("person.crop.circle", 13, ThemeRole::Muted));
    const auto* session = m_host.session();
    auto* email = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Muted);
    email->setText(email->fontMetrics().elidedText(session ? q(session->email()) : QString(), Qt::ElideMiddle, 170));
    accountRow->addWidget(email, 1);
    auto* accountButton = menuButton(account, accountMenu(), QStringLiteral("Account"));
    m_bottom->addWidget(padded(accountButton, 14, 10, 14, 10));
}

QMenu* Sidebar::addMenu()
{
    auto* menu = new QMenu;
    auto& host = m_host;
    addMenuEntry(*menu, QStringLiteral("New client\u2026"), true, [&host] { host.openClientDialog(std::nullopt); });
    addMenuEntry(*menu, QStringLiteral("New folder\u2026"), true, [&host] { host.addFolder(); });
    menu->addSeparator();
    addMenuEntry(*menu, QStringLiteral("Import clients\u2026"), true, [&host] { host.importClients(); });
    return menu;
}

QMenu* Sidebar::accountMenu()
{
    auto* menu = new QMenu;
    auto& host = m_host;
    addMenuEntry(*menu, QStringLiteral("Change vault password\u2026"), true,
              [&host] { host.changePassword(PasswordChange::Vault); });
    if (const auto* session = host.session(); session && session->signInMethod() == "password" && !session->offline())
        addMenuEntry(*menu, QStringLiteral("Change account password\u2026"), true,
                  [&host] { host.changePassword(PasswordChange::Account); });
    addMenuEntry(*menu, QStringLiteral("Settings\u2026"), true, [&host] { host.setPage(Page::Settings); });
    menu->addSeparator();
    addMenuEntry(*menu, QStringLiteral("Sign out"), true, [&host] { host.signOut(); });
    return menu;
}

} // namespace ostrel::app
