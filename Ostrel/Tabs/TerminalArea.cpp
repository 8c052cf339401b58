#include "Ostrel/Tabs/TerminalArea.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/Tabs/TabBar.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "Ostrel/UI/Theme.h"

#include "OstrelAppCore/Serial/SerialPresets.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QWidget* fill(QWidget* widget, const QColor& colour)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    return widget;
}

QWidget* rule(Qt::Orientation orientation, QWidget* parent)
{
    auto* line = Theme::fill(new QWidget(parent), ThemeRole::Line);
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

QFont systemFont(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font = QGuiApplication::font();
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

// Takes a widget out of the tree now and deletes it on the next turn: the click that led here
// may still be running inside it.
void retire(QWidget* widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->deleteLater();
}

// The raised rounded box behind the status strip and the failure chip.
class RoundedBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(path, Theme::raised());
        painter.setPen(QPen(Theme::line(), 1));
        painter.drawPath(path);
    }
};

// A small turning arc for work in progress.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        setObjectName("spinner");
        setFixedSize(16, 16);
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::muted(), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(QRectF(2, 2, 12, 12), -m_angle * 16, 270 * 16);
    }

private:
    int m_angle = 0;
};

QPushButton* plainButton(const QString& text, ThemeRole colour, double size, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(systemFont(size));
    Theme::follow(*button, [button, colour] {
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 0; }")
                                  .arg(Theme::color(colour).name()));
    });
    return button;
}

void present(const TabViews& views, const std::string& text)
{
    if (!views.model->present)
        return;
    Alert alert;
    alert.messageText = "Ostrel";
    alert.informativeText = text;
    alert.buttons = {"OK"};
    views.model->present(alert);
}

} // namespace

std::function<AlertAnswer(const Alert&)> qtTabAlerts()
{
    return [](const Alert& alert) { return qtAlertPresenter()->run(alert, std::make_shared<AlertEnding>()); };
}

QString serialTabTip(const SessionTab& tab)
{
    if (!tab.client || tab.client->protocol != "serial")
        return {};
    return views::q(core::SerialPresets::tabTip(tab.client->settings()));
}

// ---- TerminalHost

TerminalHost::TerminalHost(std::shared_ptr<SessionTab> tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    if (auto* view = dynamic_cast<TabTerminalView*>(&m_tab->view()))
        m_terminal = view->widget();
    if (m_terminal) {
        m_terminal->setParent(this);
        m_terminal->setGeometry(rect());
        m_terminal->show();
    }
}

TerminalHost::~TerminalHost()
{
    if (m_terminal && m_terminal->parent() == this)
        m_terminal->setParent(nullptr);
}

void TerminalHost::resizeEvent(QResizeEvent*)
{
    if (m_terminal && m_terminal->parent() == this)
        m_terminal->setGeometry(rect());
}

// ---- PaneView

PaneView::PaneView(std::shared_ptr<SessionTab> pane, std::shared_ptr<SessionTab> root, TabViews views, QWidget* parent)
    : QWidget(parent), m_pane(std::move(pane)), m_root(std::move(root)), m_views(std::move(views))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_banner = new QLabel(this);
    m_banner->setTextFormat(Qt::PlainText);
    m_banner->setFont(systemFont(12, QFont::DemiBold));
    m_banner->setContentsMargins(12, 6, 12, 6);
    m_banner->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    fill(m_banner, QColor(0x8A, 0x2A, 0x2A));
    setTextColour(m_banner, Qt::white);
    stack->addWidget(m_banner);

    m_layer = new QWidget(this);
    m_host = new TerminalHost(m_pane, m_layer);
    stack->addWidget(m_layer, 1);

    m_marker = Theme::fill(new QWidget(this), ThemeRole::Accent);
    m_marker->setFixedHeight(2);

    QPointer<PaneView> self(this);
    auto later = [self] {
        if (self)
            self->refresh();
    };
    m_watch.on(m_pane->banner, later);
    m_watch.on(m_pane->status, later);
    m_watch.on(m_pane->failure, later);
    m_watch.on(m_pane->sudoOffer, later);
    m_watch.on(m_root->splits, later);
    // Only the pane holding the keyboard takes the chord, and only while it offers.
    auto* fill = new QShortcut(QKeySequence(QString::fromLatin1(SudoChord)), this);
    fill->setContext(Qt::WidgetWithChildrenShortcut);
    // A held chord's repeats are no new press: only a chord pressed once the notice shows acts.
    fill->setAutoRepeat(false);
    QObject::connect(fill, &QShortcut::activated, this, [pane = m_pane] { pane->fillSudo(); });
    // Focus in any pane of the tab moves the marker; these lists cannot be unhooked, so the
    // entry checks that the view is still there.
    m_pane->focusChanged.push_back([self](bool) {
        if (!self)
            return;
        for (QWidget* up = self->parentWidget(); up; up = up->parentWidget())
            if (auto* content = dynamic_cast<TabContent*>(up)) {
                for (auto* each : content->panes())
                    each->refreshMarker();
                return;
            }
        self->refreshMarker();
    });
    refresh();
}

void PaneView::refreshMarker()
{
    const auto active = m_root->activeSplit.lock();
    const auto* focused = active ? active.get() : m_root.get();
    m_marker->setVisible(!m_root->splits->empty() && focused == m_pane.get());
    m_marker->raise();
}

void PaneView::refresh()
{
    m_banner->setVisible(m_pane->banner.get().has_value());
    m_banner->setText(views::q(m_pane->banner.get().value_or("")));

    retire(m_status);
    m_status = m_pane->status.get() ? buildStatusStrip(*m_pane->status.get()) : nullptr;
    retire(m_chip);
    m_chip = m_pane->failure.get() ? buildFailureChip(*m_pane->failure.get()) : nullptr;
    retire(m_sudo);
    m_sudo = m_pane->sudoOffer.get() ? buildSudoNotice(*m_pane->sudoOffer.get()) : nullptr;

    refreshMarker();
    placeOverlays();
}

void PaneView::resizeEvent(QResizeEvent*) { placeOverlays(); }

void PaneView::placeOverlays()
{
    const int width = m_layer->width();
    int top = 0;
    if (m_status) {
        const int inner = std::max(0, width - 24);
        const int height = m_status->hasHeightForWidth() ? m_status->heightForWidth(inner)
                                                         : m_status->sizeHint().height();
        m_status->setGeometry(12, 12, inner, height);
        m_status->raise();
        m_status->show();
        // Once the session ended or failed, what it wrote last stays readable: the terminal
        // moves down below the strip instead of lying under it.
        const auto& status = m_pane->status.get();
        if (status && !status->busy)
            top = std::min(m_layer->height(), 12 + height + 12);
    }
    m_host->setGeometry(0, top, width, m_layer->height() - top);
    if (m_chip) {
        const QSize size = m_chip->sizeHint();
        m_chip->setGeometry(width - 18 - size.width(), m_layer->height() - 14 - size.height(), size.width(),
                            size.height());
        m_chip->raise();
        m_chip->show();
    }
    if (m_sudo) {
        const int inner = std::max(0, width - 24);
        const int height = m_sudo->hasHeightForWidth() ? m_sudo->heightForWidth(inner) : m_sudo->sizeHint().height();
        m_sudo->setGeometry(12, std::max(0, m_layer->height() - 12 - height), inner, height);
        m_sudo->raise();
        m_sudo->show();
    }
    m_marker->setGeometry(0, 0, this->width(), 2);
    m_marker->raise();
}

QWidget* PaneView::buildStatusStrip(const TabStatus& status)
{
    auto* strip = new RoundedBox(m_layer);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(12);
    if (status.busy)
        row->addWidget(new Spinner(strip), 0, Qt::AlignVCenter);
    auto* text = new QLabel(views::q(status.text), strip);
    text->setObjectName("statusText");
    text->setTextFormat(Qt::PlainText);
    text->setFont(systemFont(13));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Theme::textColour(text, status.isError ? ThemeRole::Danger : ThemeRole::Text);
    row->addWidget(text, 1);
    row->addSpacing(8);
    if (status.canRetry && !status.busy) {
        auto* again = new StyledButton("Reconnect", PrimaryButtonStyle(), strip);
        again->setFixedWidth(110);
        again->setToolTip("Connect again (or press Return in the terminal)");
        QObject::connect(again, &QPushButton::clicked, this, [this] { reconnect(); });
        row->addWidget(again);
        auto* close = new StyledButton("Close", QuietButtonStyle(), strip);
        close->setFixedWidth(80);
        QObject::connect(close, &QPushButton::clicked, this, [pane = m_pane, model = m_views.model] {
            model->close(pane);
        });
        row->addWidget(close);
        // A click must leave the keyboard with the terminal: the strip goes away under it.
        again->setFocusPolicy(Qt::NoFocus);
        close->setFocusPolicy(Qt::NoFocus);
    }
    return strip;
}

QWidget* PaneView::buildFailureChip(const FailedCommand& failure)
{
    auto* chip = new RoundedBox(m_layer);
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(10, 4, 4, 4);
    row->setSpacing(6);
    auto* code = new QLabel(QStringLiteral("Exit code %1").arg(static_cast<qlonglong>(failure.code)), chip);
    code->setObjectName("exitCode");
    code->setFont(systemFont(12));
    Theme::textColour(code, ThemeRole::Danger);
    row->addWidget(code);
    auto* explain = plainButton("Explain and fix", ThemeRole::Accent, 12, chip);
    explain->setToolTip("Asks the assistant what went wrong. It sees this tab's output only if the client allows AI.");
    QObject::connect(explain, &QPushButton::clicked, this, [this, failure] { this->explain(failure); });
    row->addWidget(explain);
    auto* dismiss = plainButton(QString::fromUtf8("\u2715"), ThemeRole::Muted, 9, chip);
    dismiss->setFont(systemFont(9, QFont::Bold));
    dismiss->setFixedSize(18, 18);
    dismiss->setToolTip("Dismiss");
    dismiss->setAccessibleName("Dismiss");
    QObject::connect(dismiss, &QPushButton::clicked, this, [pane = m_pane] { pane->failure.set(std::nullopt); });
    row->addWidget(dismiss);
    return chip;
}

QWidget* PaneView::buildSudoNotice(const SudoOffer& offer)
{
    auto* notice = new RoundedBox(m_layer);
    notice->setObjectName("sudoNotice");
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(12);
    const QString text = QStringLiteral("\u201C%1\u201D asks for a password after you ran \u201C%2\u201D. Any program in this "
                                        "account can print that prompt, and AI tools may change the account's programs: fill "
                                        "in the saved password only if sudo asked.")
                             .arg(views::q(offer.prompt), views::q(offer.command));
    auto* words = new QLabel(text, notice);
    words->setObjectName("sudoNoticeText");
    words->setFont(systemFont(13));
    words->setWordWrap(true);
    words->setTextFormat(Qt::PlainText);
    Theme::textColour(words, ThemeRole::Text);
    row->addWidget(words, 1);
    auto* fill = new StyledButton(QStringLiteral("Fill saved password (%1)").arg(QString::fromLatin1(SudoChord)),
                                  PrimaryButtonStyle(), notice);
    fill->setObjectName("sudoFill");
    // The keyboard stays with the terminal: a Return or Space typed there never presses this.
    fill->setFocusPolicy(Qt::NoFocus);
    QObject::connect(fill, &QPushButton::clicked, this, [pane = m_pane] { pane->fillSudo(); });
    row->addWidget(fill, 0, Qt::AlignVCenter);
    return notice;
}

void PaneView::reconnect()
{
    m_pane->connect();
    if (!window()->isVisible())
        return;
    auto active = m_pane->activeSplit.lock();
    (active ? active : m_pane)->view().focus();
}

void PaneView::explain(const FailedCommand& failure)
{
    m_pane->failure.set(std::nullopt);
    auto root = m_views.app.lock();
    if (root && root->hasExplainHook()) {
        if (m_pane->explainRequested)
            m_pane->explainRequested(failure.command, failure.code);
        return;
    }
    present(m_views, "The assistant isn't set up yet. Add a model under AI models in the sidebar.");
}

// ---- TabContent

TabContent::TabContent(std::shared_ptr<SessionTab> tab, TabViews views, QWidget* parent)
    : QWidget(parent), m_tab(std::move(tab)), m_views(std::move(views))
{
    Theme::fill(this, ThemeRole::Bg);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_paneArea = new QWidget(this);
    auto* panes = new QHBoxLayout(m_paneArea);
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(0);
    row->addWidget(m_paneArea, 1);
    m_line = rule(Qt::Vertical, this);
    row->addWidget(m_line);

    QPointer<TabContent> self(this);
    m_watch.on(m_tab->splits, [self] {
        if (self)
            self->rebuildPanes();
    });
    m_watch.on(m_tab->panel, [self] {
        if (self)
            self->rebuildPanel();
    });
    rebuildPanes();
    rebuildPanel();
}

void TabContent::rebuildPanes()
{
    // The new hosts take the terminal widgets before the old ones go, so no terminal is rebuilt.
    auto old = m_panes;
    auto* oldSplitter = m_splitter;
    m_panes.clear();
    m_splitter = nullptr;
    auto* layout = m_paneArea->layout();
    if (m_tab->splits->empty()) {
        auto* pane = new PaneView(m_tab, m_tab, m_views, m_paneArea);
        m_panes.push_back(pane);
        layout->addWidget(pane);
    } else {
        m_splitter = new QSplitter(Qt::Horizontal, m_paneArea);
        m_splitter->setChildrenCollapsible(false);
        std::vector<std::shared_ptr<SessionTab>> all{m_tab};
        all.insert(all.end(), m_tab->splits->begin(), m_tab->splits->end());
        for (const auto& each : all) {
            auto* pane = new PaneView(each, m_tab, m_views, m_splitter);
            pane->setMinimumWidth(160);
            m_splitter->addWidget(pane);
            m_panes.push_back(pane);
        }
        layout->addWidget(m_splitter);
    }
    for (auto* pane : old)
        if (!oldSplitter)
            retire(pane);
    retire(oldSplitter);
}

void TabContent::rebuildPanel()
{
    retire(m_panel);
    m_panel = nullptr;
    const auto panel = m_tab->panel.get();
    m_line->setVisible(panel.has_value());
    if (!panel)
        return;
    m_panel = m_views.panels ? m_views.panels(*panel, m_tab) : nullptr;
    if (!m_panel)
        m_panel = new QWidget();
    m_panel->setParent(this);
    m_panel->setFixedWidth(380);
    m_panel->setObjectName(*panel == SidePanel::Files ? "filesPanel" : "chatPanel");
    static_cast<QHBoxLayout*>(layout())->addWidget(m_panel);
    m_panel->show();
}

// ---- EmptyState

EmptyState::EmptyState(std::shared_ptr<TabsModel> model, QWidget* parent) : QWidget(parent)
{
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    stack->addStretch(1);
    auto* title = new QLabel("No tabs open", this);
    title->setFont(systemFont(17, QFont::DemiBold));
    Theme::textColour(title, ThemeRole::Text);
    auto* hint = new QLabel("Open a shell on this computer to get started.", this);
    Theme::textColour(hint, ThemeRole::Muted);
    auto* open = new StyledButton("New local tab", PrimaryButtonStyle(), this);
    open->setObjectName("newLocalTab");
    open->setDefault(true);
    open->setAutoDefault(true);
    QObject::connect(open, &QPushButton::clicked, this,
                     [model] { model->newLocalTab(std::nullopt, AsAdministrator::No); });
    for (auto* widget : std::initializer_list<QWidget*>{title, hint, open})
        stack->addWidget(widget, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    open->setFocus();
}

// ---- PanelButton

PanelButton::PanelButton(std::shared_ptr<SessionTab> tab, SidePanel panel, QString symbol, QString help, QWidget* parent)
    : QWidget(parent), m_tab(std::move(tab)), m_panel(panel), m_symbol(std::move(symbol))
{
    setFixedSize(30, 26);
    setToolTip(help);
    setAccessibleName(help);
    setCursor(Qt::PointingHandCursor);
    QPointer<PanelButton> self(this);
    m_watch.on(m_tab->panel, [self] {
        if (self)
            self->update();
    });
}

void PanelButton::click()
{
    m_tab->panel.set(m_tab->panel.get() == m_panel ? std::nullopt : std::optional(m_panel));
}

void PanelButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(m_tab->panel.get() == m_panel ? Theme::accent() : Theme::muted());
    painter.setFont(systemFont(13));
    painter.drawText(rect(), Qt::AlignCenter, m_symbol);
}

void PanelButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        click();
}

// ---- TerminalArea

namespace {

// Every child fills it; the children are laid out by TerminalArea.
class Layers : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent*) override
    {
        for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(rect());
    }
};

} // namespace

TerminalArea::TerminalArea(TabViews views, QWidget* parent) : QWidget(parent), m_views(std::move(views))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_bar = new TabBar(m_views, this);
    stack->addWidget(m_bar);
    stack->addWidget(rule(Qt::Horizontal, this));
    m_layers = Theme::fill(new Layers(this), ThemeRole::Bg);
    stack->addWidget(m_layers, 1);
    m_empty = new EmptyState(m_views.model, m_layers);

    QPointer<TerminalArea> self(this);
    auto later = [self] {
        if (self)
            self->sync();
    };
    m_watch.on(m_views.model->tabs, later);
    m_watch.on(const_cast<Published<std::optional<TabId>>&>(m_views.model->selected()), later);
    sync();
}

TerminalArea::~TerminalArea() = default;

TabContent* TerminalArea::contentOf(const TabId& id) const
{
    const auto found = m_contents.find(id);
    return found == m_contents.end() ? nullptr : found->second;
}

void TerminalArea::sync()
{
    const auto& tabs = m_views.model->tabs.get();
    std::map<TabId, TabContent*> kept;
    for (const auto& tab : tabs) {
        auto found = m_contents.find(tab->id);
        TabContent* content = nullptr;
        if (found != m_contents.end()) {
            content = found->second;
            m_contents.erase(found);
        } else {
            content = new TabContent(tab, m_views, m_layers);
            content->setGeometry(m_layers->rect());
            content->show();
        }
        kept[tab->id] = content;
    }
    for (auto& [id, gone] : m_contents)
        retire(gone);
    m_contents = std::move(kept);

    m_empty->setGeometry(m_layers->rect());
    m_empty->setVisible(tabs.empty());
    const auto selected = m_views.model->selected().get();
    TabContent* front = nullptr;
    for (auto& [id, content] : m_contents) {
        const bool isFront = selected && *selected == id;
        // Behind: still shown, so it is resized with the area, but covered and inert.
        content->setEnabled(isFront);
        content->setAttribute(Qt::WA_TransparentForMouseEvents, !isFront);
        if (isFront)
            front = content;
        else
            content->lower();
    }
    if (front) {
        front->raise();
        auto tab = front->tab();
        auto active = tab->activeSplit.lock();
        if (window()->isActiveWindow())
            (active ? active : tab)->view().focus();
    } else {
        // No listed tab is selected: only the background shows.
        for (auto& [id, content] : m_contents)
            content->stackUnder(m_empty);
        m_empty->raise();
    }
}

// ---- Pop-out windows

namespace {

class PopOutWindow : public QWidget {
public:
    explicit PopOutWindow(const WindowCloseWatcher* watcher) : m_watcher(watcher) {}
    const WindowCloseWatcher* m_watcher;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        if (auto* watcher = std::exchange(m_watcher, nullptr))
            watcher->windowWillClose();
        event->accept();
    }
};

class QtTabWindow : public TabWindow {
public:
    explicit QtTabWindow(PopOutWindow* window) : m_window(window) {}
    ~QtTabWindow() override
    {
        // Once the application object is going, nothing posted runs any more (and posting can
        // wait for the lock its teardown holds): the window goes with the process.
        if (m_window && !QCoreApplication::closingDown())
            m_window->deleteLater();
    }
    void detachWatcher() override
    {
        if (m_window)
            m_window->m_watcher = nullptr;
    }
    void close() override
    {
        if (m_window)
            m_window->close();
    }
    bool isActive() const override { return m_window && m_window->isActiveWindow(); }

private:
    QPointer<PopOutWindow> m_window;
};

} // namespace

TabWindowsQt::TabWindowsQt(QWidget* mainWindow, TabViews views) : views(std::move(views)), m_main(mainWindow) {}

bool TabWindowsQt::hasMainWindow() const { return m_main != nullptr; }

void TabWindowsQt::setMainWindowTitle(const std::string& title)
{
    if (m_main)
        m_main->window()->setWindowTitle(views::outsideTitle(title));
}

std::unique_ptr<TabWindow> TabWindowsQt::popOut(const std::shared_ptr<SessionTab>& tab, const std::string& title,
                                                const WindowCloseWatcher& watcher)
{
    auto* window = new PopOutWindow(&watcher);
    window->setWindowTitle(views::outsideTitle(title));
    Theme::fill(window, ThemeRole::Bg);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new TabContent(tab, views, window));
    window->resize(1000, 640);
    if (auto* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return std::make_unique<QtTabWindow>(window);
}

} // namespace ostrel::app
