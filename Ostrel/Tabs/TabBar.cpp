#include "Ostrel/Tabs/TabBar.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Theme.h"

#include "OstrelAppCore/Workspace/AuditDetail.h"
#include "OstrelData/Guid.h"

#include <QApplication>
#include <QDrag>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QToolTip>

namespace ostrel::app {

namespace {

QFont sized(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font = QApplication::font();
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

// Stand-ins for the symbol images, in the fonts every desktop has.
const QString TerminalSymbol = QStringLiteral(">_");
const QString ServerSymbol = QString::fromUtf8("\u2630");
const QString SplitSymbol = QString::fromUtf8("\u25eb");
const QString TeamRecordSymbol = QString::fromUtf8("\u25c9");
const QString CloseSymbol = QString::fromUtf8("\u2715");
const QString FolderSymbol = QString::fromUtf8("\u25a6");
const QString SparklesSymbol = QString::fromUtf8("\u2726");

struct ChipItem {
    QString name;
    QRect rect;
    QString help;
};

bool anyPane(const SessionTab& tab, bool (*test)(const SessionTab&))
{
    if (test(tab))
        return true;
    for (const auto& pane : tab.splits.get())
        if (test(*pane))
            return true;
    return false;
}

std::string protocolOf(const SessionTab& tab) { return tab.client ? tab.client->protocol : "local"; }

std::shared_ptr<SessionTab> focusedPane(const std::shared_ptr<SessionTab>& tab)
{
    auto active = tab->activeSplit.lock();
    return active ? active : tab;
}

// The chip's items left to right, with their places: what paintEvent draws and the hover help
// and tests read.
std::vector<ChipItem> chipItems(const SessionTab& tab, bool selected, const QFontMetrics& titleMetrics,
                                QString* elidedTitle)
{
    std::vector<ChipItem> items;
    int x = 10;
    auto place = [&](const QString& name, int width, int height, const QString& help = {}) {
        items.push_back({name, QRect(x, (28 - height) / 2, width, height), help});
        x += width + 6;
    };
    if (tab.color && Color(*tab.color))
        place("dot", 7, 7);
    place("kind", QFontMetrics(sized(11)).horizontalAdvance(tab.clientId ? ServerSymbol : TerminalSymbol),
          QFontMetrics(sized(11)).height());
    const QString title = views::q(tab.customTitle.get().value_or(tab.title.get()));
    const QString elided = titleMetrics.elidedText(title, Qt::ElideMiddle, 180);
    if (elidedTitle)
        *elidedTitle = elided;
    place("title", titleMetrics.horizontalAdvance(elided), titleMetrics.height());
    if (!tab.splits->empty())
        place("split", QFontMetrics(sized(9)).horizontalAdvance(SplitSymbol), 12, "This tab is split");
    if (anyPane(tab, [](const SessionTab& t) { return t.isRecording.get(); }))
        place("recording", 6, 6, "Recording");
    if (anyPane(tab, [](const SessionTab& t) { return t.isTeamRecorded.get(); }))
        place("teamRecording", QFontMetrics(sized(10)).horizontalAdvance(TeamRecordSymbol), 12,
              "Your organisation is recording this session. The recording is encrypted so only its "
              "administrators can open it.");
    if (tab.activity.get() && !selected)
        place("activity", 5, 5, "New output");
    place("close", 16, 16);
    return items;
}

} // namespace

// ---- TabChip

TabChip::TabChip(std::shared_ptr<SessionTab> tab, TabViews views, QWidget* parent)
    : QWidget(parent), m_tab(std::move(tab)), m_views(std::move(views))
{
    setFixedHeight(28);
    setAcceptDrops(true);
    setMouseTracking(true);
    QPointer<TabChip> self(this);
    auto later = [self] {
        if (self)
            self->refresh();
    };
    m_watch.on(m_tab->title, later);
    m_watch.on(m_tab->customTitle, later);
    m_watch.on(m_tab->ended, later);
    m_watch.on(m_tab->connecting, later);
    m_watch.on(m_tab->splits, later);
    m_watch.on(m_tab->activity, later);
    m_watch.on(m_tab->isRecording, later);
    m_watch.on(m_tab->isTeamRecorded, later);
    m_watch.on(const_cast<Published<std::optional<TabId>>&>(m_views.model->selected()), later);
    // Recording marks of panes: watch the panes the tab has now; a new pane rebuilds the chip's
    // watch through `splits`.
    for (const auto& pane : m_tab->splits.get()) {
        m_watch.on(pane->isRecording, later);
        m_watch.on(pane->isTeamRecorded, later);
    }
    refresh();
}

bool TabChip::isSelectedChip() const { return m_views.model->selected().get() == m_tab->id; }

QString TabChip::shownTitle() const { return views::q(m_tab->customTitle.get().value_or(m_tab->title.get())); }

QStringList TabChip::marks() const
{
    QStringList out;
    for (const auto& item : chipItems(*m_tab, isSelectedChip(), QFontMetrics(sized(12)), nullptr))
        if (item.name != "kind" && item.name != "title" && item.name != "close")
            out << item.name;
    return out;
}

QRect TabChip::closeRect() const
{
    return chipItems(*m_tab, isSelectedChip(), QFontMetrics(sized(12)), nullptr).back().rect;
}

QSize TabChip::sizeHint() const { return {closeRect().right() + 1 + 10, 28}; }

void TabChip::refresh()
{
    setToolTip(serialTabTip(*m_tab));
    setAccessibleName(shownTitle() + " tab");
    updateGeometry();
    update();
}

void TabChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isSelectedChip();
    if (m_tab->ended.get() || m_tab->connecting.get())
        painter.setOpacity(0.55);
    if (selected || m_hover) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, selected ? Theme::raised() : Theme::hover());
    }
    const QColor content = selected ? Theme::text() : Theme::muted();
    QString title;
    for (const auto& item : chipItems(*m_tab, selected, QFontMetrics(sized(12)), &title)) {
        if (item.name == "dot") {
            painter.setPen(Qt::NoPen);
            painter.setBrush(*Color(*m_tab->color));
            painter.drawEllipse(item.rect);
        } else if (item.name == "kind") {
            painter.setFont(sized(11));
            painter.setPen(m_tab->ended.get() ? Theme::faint() : Theme::accent());
            painter.drawText(item.rect, Qt::AlignCenter, m_tab->clientId ? ServerSymbol : TerminalSymbol);
        } else if (item.name == "title") {
            painter.setFont(sized(12));
            painter.setPen(content);
            painter.drawText(item.rect, Qt::AlignVCenter | Qt::AlignLeft, title);
        } else if (item.name == "split") {
            painter.setFont(sized(9));
            painter.setPen(Theme::faint());
            painter.drawText(item.rect, Qt::AlignCenter, SplitSymbol);
        } else if (item.name == "recording" || item.name == "activity") {
            painter.setPen(Qt::NoPen);
            painter.setBrush(item.name == "recording" ? Theme::danger() : Theme::accent());
            painter.drawEllipse(item.rect);
        } else if (item.name == "teamRecording") {
            painter.setFont(sized(10));
            painter.setPen(Theme::danger());
            painter.drawText(item.rect, Qt::AlignCenter, TeamRecordSymbol);
        } else if (item.name == "close" && (m_hover || selected)) {
            // Transparent otherwise, yet its place still takes the click.
            painter.setFont(sized(9, QFont::Bold));
            painter.setPen(Theme::muted());
            painter.drawText(item.rect, Qt::AlignCenter, CloseSymbol);
        }
    }
}

void TabChip::enterEvent(QEnterEvent*)
{
    m_hover = true;
    update();
}

void TabChip::leaveEvent(QEvent*)
{
    m_hover = false;
    update();
}

void TabChip::select() { m_views.model->setSelected(m_tab->id); }

void TabChip::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_pressAt = event->position().toPoint();
}

void TabChip::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed || (event->position().toPoint() - m_pressAt).manhattanLength() < QApplication::startDragDistance())
        return;
    m_pressed = false;
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setText(views::q(data::Guid(m_tab->id).description()));
    drag->setMimeData(mime);
    drag->setPixmap(grab());
    drag->exec(Qt::MoveAction);
}

void TabChip::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton) {
        // Swallowed: nothing under the chip sees it.
        event->accept();
        m_views.model->close(m_tab);
        return;
    }
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    if (closeRect().contains(event->position().toPoint()))
        m_views.model->close(m_tab);
    else
        select();
}

void TabChip::contextMenuEvent(QContextMenuEvent* event)
{
    auto* menu = buildTabMenu(m_tab, m_views, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void TabChip::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasText())
        event->acceptProposedAction();
}

void TabChip::dropEvent(QDropEvent* event)
{
    const auto id = data::Guid::parse(event->mimeData()->text().trimmed().toStdString());
    if (!id) {
        event->ignore();
        return;
    }
    m_views.model->move(id->uuid(), m_tab->id);
    event->acceptProposedAction();
}

// ---- Menus

QMenu* buildTabMenu(const std::shared_ptr<SessionTab>& tab, const TabViews& views, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    const auto& model = views.model;
    menu->addAction("Reconnect", [tab] {
        auto root = tab->owner.lock();
        auto target = root ? root : tab;
        target->connect();
        for (const auto& pane : target->splits.get())
            pane->connect();
    });
    menu->addAction("Duplicate tab", [model, tab] { model->duplicate(tab); });
    menu->addAction("Rename…", [model, tab] { model->rename(tab); });
    if (auto root = views.app.lock())
        for (auto& entry : root->tabActions(tab))
            menu->addAction(views::q(entry.title), [run = entry.run] { run(); });
    if (protocolOf(*tab) == "local") {
        menu->addAction("Open as administrator…", [model, tab] {
            std::string wanted = tab->name;
            if (tab->client && tab->client->settings().localProfile)
                wanted = *tab->client->settings().localProfile;
            std::optional<sessions::LocalShellProfile> shell;
            for (const auto& each : model->shells())
                if (each.name == wanted) {
                    shell = each;
                    break;
                }
            if (!shell && !model->shells().empty())
                shell = model->shells().front();
            model->newLocalTab(shell, AsAdministrator::Yes);
        });
    }
    menu->addSeparator();
    menu->addAction("Split right", [model, tab] { model->split(tab); });
    menu->addAction("Move to its own window", [model, tab] { model->popOut(tab); });
    menu->addAction(model->broadcasting().get() ? "Stop broadcasting typing to all tabs" : "Broadcast typing to all tabs",
                    [model] { model->setBroadcasting(!model->broadcasting().get()); });
    const auto focused = focusedPane(tab);
    menu->addAction(focused->isRecording.get() ? "Stop recording the session" : "Record session",
                    [model, tab] { model->toggleRecording(tab); });
    menu->addAction(focused->isLogging.get() ? "Stop logging to file" : "Log to file",
                    [model, tab] { model->toggleLog(tab); });
    if (tab->client && tab->client->protocol == "ssh") {
        menu->addSeparator();
        menu->addAction(tab->panel.get() == SidePanel::Files ? "Hide files panel" : "Files panel", [tab] {
            tab->panel.set(tab->panel.get() == SidePanel::Files ? std::nullopt : std::optional(SidePanel::Files));
        });
    }
    menu->addSeparator();
    menu->addAction("Close", [model, tab] { model->close(tab); });
    return menu;
}

void fillNewTabMenu(QMenu* menu, const TabViews& views)
{
    menu->clear();
    const auto& model = views.model;
    for (const auto& shell : model->shells())
        menu->addAction(views::q(shell.name), [model, shell] {
            model->add(model->makeLocal(shell, shell.name, {}, std::nullopt, std::nullopt, AsAdministrator::No));
        });
    menu->addSeparator();
    for (const auto& shell : model->shells()) {
        auto* action = menu->addAction(views::q(shell.name + " (administrator)"),
                                       [model, shell] { model->newLocalTab(shell, AsAdministrator::Yes); });
        action->setToolTip("Opens this shell with full rights through sudo. Your password is typed in the "
                           "terminal, where sudo asks for it.");
    }
    menu->setToolTipsVisible(true);
    auto root = views.app.lock();
    std::vector<data::ClientRow> locals;
    if (root && root->hasVault())
        for (const auto& client : root->savedClients())
            if (client.protocol == "local")
                locals.push_back(client);
    if (!locals.empty()) {
        menu->addSeparator();
        for (const auto& client : locals)
            menu->addAction(views::q(client.name), [model, app = views.app, client] {
                auto state = app.lock();
                auto launcher = state ? state->connections() : nullptr;
                if (launcher)
                    model->add(model->make(client, launcher));
            });
    }
    menu->addSeparator();
    menu->addAction("New client…", [app = views.app] {
        if (auto state = app.lock(); state && state->hasVault())
            state->newClient();
    });
}

// ---- TabBar

namespace {

class SymbolButton : public QPushButton {
public:
    SymbolButton(const QString& symbol, QWidget* parent) : QPushButton(symbol, parent)
    {
        setFlat(true);
        setFixedSize(30, 26);
        setCursor(Qt::PointingHandCursor);
        Theme::follow(*this, [this] {
            setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                              .arg(Theme::muted().name()));
        });
    }
};

} // namespace

TabBar::TabBar(TabViews views, QWidget* parent) : QWidget(parent), m_views(std::move(views))
{
    setFixedHeight(38);
    Theme::fill(this, ThemeRole::Panel);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addSpacing(6);
    auto* sidebar = new SymbolButton(QString::fromUtf8("\u25e7"), this);
    sidebar->setToolTip("Show or hide the sidebar (Ctrl+Shift+B)");
    sidebar->setAccessibleName("Show or hide the sidebar");
    connect(sidebar, &QPushButton::clicked, this, [model = m_views.model] {
        model->sidebarShown.set(!model->sidebarShown.get());
    });
    m_sidebar = sidebar;
    row->addWidget(sidebar);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    m_row = new QWidget(scroll);
    m_row->setAutoFillBackground(false);
    m_chips = new QHBoxLayout(m_row);
    m_chips->setContentsMargins(6, 5, 6, 5);
    m_chips->setSpacing(2);
    m_chips->addStretch(1);
    scroll->setWidget(m_row);
    row->addWidget(scroll, 1);

    auto* badge = new QPushButton("BROADCASTING", this);
    badge->setFont(sized(10.5, QFont::Bold));
    badge->setFixedHeight(22);
    badge->setCursor(Qt::PointingHandCursor);
    Theme::follow(*badge, [badge] {
        QColor wash = Theme::danger();
        wash.setAlphaF(0.18);
        badge->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 5px; padding: 0 8px; "
                                            "background: rgba(%1,%2,%3,%4); color: %5; }")
                                 .arg(wash.red())
                                 .arg(wash.green())
                                 .arg(wash.blue())
                                 .arg(wash.alphaF())
                                 .arg(Theme::danger().name()));
    });
    badge->setToolTip("What you type goes to every tab. Click to stop.");
    connect(badge, &QPushButton::clicked, this, [model = m_views.model] {
        model->setBroadcasting(!model->broadcasting().get());
    });
    m_badge = badge;
    row->addWidget(badge);
    row->addSpacing(6);

    m_panels = new QWidget(this);
    auto* panels = new QHBoxLayout(m_panels);
    panels->setContentsMargins(0, 0, 0, 0);
    panels->setSpacing(0);
    row->addWidget(m_panels);

    m_plus = new QToolButton(this);
    m_plus->setText("+");
    m_plus->setFixedSize(30, 26);
    m_plus->setAutoRaise(true);
    m_plus->setPopupMode(QToolButton::DelayedPopup);
    Theme::follow(*m_plus, [plus = m_plus] {
        plus->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font-size: 16px; } "
                                           "QToolButton::menu-indicator { image: none; }")
                                .arg(Theme::muted().name()));
    });
    m_plus->setToolTip("New tab (Ctrl+Shift+T). Hold to pick a shell, an administrator shell or a saved client.");
    m_plus->setAccessibleName("New tab");
    auto* menu = new QMenu(m_plus);
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillNewTabMenu(menu, m_views); });
    m_plus->setMenu(menu);
    connect(m_plus, &QToolButton::clicked, this,
            [model = m_views.model] { model->newLocalTab(std::nullopt, AsAdministrator::No); });
    row->addWidget(m_plus);
    row->addSpacing(8);

    QPointer<TabBar> self(this);
    m_watch.on(m_views.model->tabs, [self] {
        if (self) {
            self->rebuildChips();
            self->rebuildPanels();
        }
    });
    m_watch.on(const_cast<Published<std::optional<TabId>>&>(m_views.model->selected()), [self] {
        if (self)
            self->rebuildPanels();
    });
    m_watch.on(const_cast<Published<bool>&>(m_views.model->broadcasting()), [self] {
        if (self)
            self->m_badge->setVisible(self->m_views.model->broadcasting().get());
    });
    m_badge->setVisible(m_views.model->broadcasting().get());
    rebuildChips();
    rebuildPanels();
}

std::vector<TabChip*> TabBar::chips() const
{
    std::vector<TabChip*> out;
    for (int i = 0; i < m_chips->count(); ++i)
        if (auto* chip = dynamic_cast<TabChip*>(m_chips->itemAt(i)->widget()))
            out.push_back(chip);
    return out;
}

std::vector<PanelButton*> TabBar::panelButtons() const
{
    std::vector<PanelButton*> out;
    for (auto* button : m_panels->findChildren<PanelButton*>(QString(), Qt::FindDirectChildrenOnly))
        if (!button->property("retired").toBool())
            out.push_back(button);
    return out;
}

void TabBar::rebuildChips()
{
    // Chips are remade from the list each time: a chip of a removed tab may be mid-click.
    while (m_chips->count() > 1) {
        auto* item = m_chips->takeAt(0);
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    int at = 0;
    for (const auto& tab : m_views.model->tabs.get()) {
        auto* chip = new TabChip(tab, m_views, m_row);
        m_chips->insertWidget(at++, chip);
    }
    // A pane added later brings its own recording marks: the chips are remade on the next turn.
    m_tabWatch = std::make_unique<Observations>();
    QPointer<TabBar> self(this);
    for (const auto& tab : m_views.model->tabs.get())
        m_tabWatch->on(tab->splits, [self] {
            QMetaObject::invokeMethod(
                self, [self] {
                    if (self)
                        self->rebuildChips();
                },
                Qt::QueuedConnection);
        });
}

void TabBar::rebuildPanels()
{
    for (auto* button : m_panels->findChildren<PanelButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        button->setProperty("retired", true);
        button->hide();
        button->deleteLater();
    }
    auto current = m_views.model->current();
    if (!current)
        return;
    auto* files = new PanelButton(current, SidePanel::Files, FolderSymbol, "Files on this host (Ctrl+Shift+F)", m_panels);
    auto* chat = new PanelButton(current, SidePanel::Chat, SparklesSymbol, "Assistant (Ctrl+Shift+J)", m_panels);
    m_panels->layout()->addWidget(files);
    m_panels->layout()->addWidget(chat);
}

} // namespace ostrel::app
