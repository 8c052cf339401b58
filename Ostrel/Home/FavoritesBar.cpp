#include "Ostrel/Home/FavoritesBar.h"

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
