#include "Ostrel/Home/ClientCard.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"

#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/UI/Symbols.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using views::q;

std::optional<QColor> markColor(const std::optional<std::string>& css)
{
    return css ? Color(*css) : std::nullopt;
}

} // namespace

ClientCard::ClientCard(WindowHost& host, data::ClientRow client, QWidget* parent)
    : QWidget(parent), m_host(host), m_client(std::move(client))
{
    setMinimumWidth(270);
    setMaximumWidth(320);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(4 + 12, 12, 10, 12);   // after the 4-wide colour bar
    body->setSpacing(0);

    const QString name = q(m_client.name);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    auto* nameLabel = new ThemedLabel(name, 14, Weight::Semibold, ThemeRole::Text);
    nameLabel->setMinimumWidth(40);
    nameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    nameLabel->setText(name);
    title->addWidget(nameLabel, 1);
    title->addSpacing(4);
    title->addWidget(new Pill(q(m_client.protocol).toUpper(), PillAccent::No));
    auto* more = new QToolButton;
    more->setAutoRaise(true);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setFixedSize(22, 20);
    more->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"
                                       "QToolButton::menu-indicator{image:none;width:0;}"));
    auto* dots = new SymbolView("ellipsis", 13, ThemeRole::Muted, more);
    dots->setGeometry(0, 0, 22, 20);
    more->setAccessibleName(QStringLiteral("More actions for %1").arg(name));
    auto* menu = new QMenu(more);
    fillClientMenu(*menu, m_host, m_client, MenuPlace::Card);
    more->setMenu(menu);
    title->addWidget(more);
    body->addLayout(title);

    body->addSpacing(2);
    auto* address = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Muted);
    QFont mono = address->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    address->setFont(mono);
    address->setText(address->fontMetrics().elidedText(q(m_client.address()), Qt::ElideMiddle, 250));
    body->addWidget(address);
    body->addSpacing(12);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    auto* connectButton = new StyledButton(QStringLiteral("Connect"), CompactPrimaryStyle());
    connectButton->setAccessibleName(QStringLiteral("Connect to %1").arg(name));
    connect(connectButton, &QPushButton::clicked, this, [this] { m_host.connect(m_client); });
    buttons->addWidget(connectButton);
    if (offersFiles(m_client)) {
        auto* files = new StyledButton(QStringLiteral("Files"), CompactQuietStyle(Danger::No));
        files->setToolTip(QStringLiteral("Browse this host's files"));
        connect(files, &QPushButton::clicked, this, [this] { m_host.openFiles(m_client); });
        auto* transfer = new StyledButton(QStringLiteral("Transfer"), CompactQuietStyle(Danger::No));
        transfer->setToolTip(QStringLiteral("Copy files between this host and another"));
        connect(transfer, &QPushButton::clicked, this, [this] { m_host.openTransfer(m_client); });
        buttons->addWidget(files);
        buttons->addWidget(transfer);
    }
    buttons->addStretch(1);
    body->addLayout(buttons);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu context;
        fillClientMenu(context, m_host, m_client, MenuPlace::Card);
        context.exec(mapToGlobal(at));
    });
}

QColor ClientCard::barColor() const
{
    return markColor(m_client.color).value_or(Theme::accent());
}

void ClientCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    shape.addRoundedRect(bounds, 10, 10);
    painter.fillPath(shape, Theme::panel());
    painter.save();
    painter.setClipPath(shape);
    painter.fillRect(QRectF(0, 0, 4, height()), barColor());
    painter.restore();
    painter.setPen(QPen(Theme::line(), 1));
    painter.drawPath(shape);
}

void ClientCard::mouseDoubleClickEvent(QMouseEvent*)
{
    m_host.connect(m_client);
}

FavoriteChip::FavoriteChip(const data::FavoriteRow& favorite, BarForm form, QWidget* parent)
    : QAbstractButton(parent), m_form(form)
{
    const QString label = q(favorite.label);
    setToolTip(label);
    setAccessibleName(QStringLiteral("Favourite: %1").arg(label));
    setText(label);
    setCursor(Qt::PointingHandCursor);
    const bool full = form == BarForm::Full;
    setFixedHeight(full ? 28 : 26);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(full ? 10 : 6, 0, full ? 10 : 6, 0);
    row->setSpacing(5);
    const auto tint = markColor(favorite.color);
    row->addWidget(new SymbolView(favoriteIcon(favorite.kind), 12,
                                  tint ? ThemeColor(*tint) : ThemeColor(ThemeRole::Accent)));
    if (full)
        row->addWidget(new ThemedLabel(label, 12, Weight::Regular, ThemeRole::Text));
    for (auto* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize FavoriteChip::sizeHint() const
{
    return {layout()->sizeHint().width(), height()};
}

void FavoriteChip::paintEvent(QPaintEvent*)
{
    if (m_form != BarForm::Full)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(path, Theme::raised());
}

FavoritesBar::FavoritesBar(WindowHost& host, BarForm form, QWidget* parent) : QWidget(parent)
{
    const auto* workspace = host.workspace();
    const auto favorites = shownFavorites(workspace ? workspace->favorites() : std::vector<data::FavoriteRow>{});
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(form == BarForm::Full ? 8 : 2);
    m_empty = favorites.empty();
    if (m_empty) {
        setFixedSize(0, 0);
        return;
    }
    if (form == BarForm::Full)
        row->addWidget(new ThemedLabel(QStringLiteral("PINNED"), 11, Weight::Semibold, ThemeRole::Faint));
    for (const auto& favorite : favorites) {
        auto* chip = new FavoriteChip(favorite, form, this);
        connect(chip, &QAbstractButton::clicked, chip, [&host, favorite] { host.runFavorite(favorite); });
        chip->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(chip, &QWidget::customContextMenuRequested, chip, [&host, chip, favorite](const QPoint& at) {
            QMenu menu;
            QObject::connect(menu.addAction(QStringLiteral("Remove from favourites")), &QAction::triggered, &menu,
                             [&host, favorite] { host.unpin(favorite); });
            menu.exec(chip->mapToGlobal(at));
        });
        row->addWidget(chip);
    }
    row->addStretch(1);
}

} // namespace ostrel::app
