#include "Ostrel/Assistant/SearchPalette.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/UI/ItemPainting.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/RowsModel.h"
#include "Ostrel/UI/Symbols.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include <cmath>

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QListView>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace ostrel::app {

using views::q;

struct SearchHitRow {
    core::SearchHit hit;
    bool operator==(const SearchHitRow&) const = default;
    bool sameItem(const SearchHitRow& other) const { return hit == other.hit; }
};
using HitRow = SearchHitRow;

namespace {

constexpr int RowHeight = 45;
constexpr int MaxListHeight = 372;

const char* symbolOf(const core::SearchHit& hit)
{
    switch (hit.kind.index()) {
    case 0:
        return "rectangle.on.rectangle";
    case 1:
        return "server.rack";
    case 2:
        return "text.badge.plus";
    case 3:
        return "arrow.right.circle";
    default:
        return "sparkles";
    }
}

QLabel* label(const QString& content, double size, ThemeRole color, QWidget* parent)
{
    auto* out = new QLabel(content, parent);
    QFont font = out->font();
    font.setPixelSize(static_cast<int>(std::lround(size)));
    out->setFont(font);
    out->setTextFormat(Qt::PlainText);
    Theme::textColour(out, color);
    return out;
}

// One entry: the kind's symbol, the title over its detail, the highlighted one on a rounded
// hover fill; each row 44 high and 1 apart, as the palette's rows always were.
class HitDelegate : public QStyledItemDelegate {
public:
    HitDelegate(std::function<int()> highlighted, QObject* parent)
        : QStyledItemDelegate(parent), m_highlighted(std::move(highlighted))
    {
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {option.rect.width(), RowHeight};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    std::function<int()> m_highlighted;
};

// The rows 6 in from the palette's edges.
class HitList : public QListView {
public:
    explicit HitList(QWidget* parent) : QListView(parent) { setViewportMargins(6, 6, 6, 6); }
};

} // namespace

class SearchPalette::Hits : public RowsModel<HitRow> {
public:
    using RowsModel::RowsModel;
    QVariant data(const QModelIndex& index, int role) const override
    {
        const HitRow* row = rowAt(index);
        if (!row)
            return {};
        if (role == Qt::DisplayRole)
            return views::shownName(row->hit.title);
        if (role == Qt::AccessibleTextRole)
            return views::shownName(row->hit.title) + QStringLiteral(", ") + views::shownName(row->hit.detail, 256);
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return rowAt(index) ? Qt::ItemIsEnabled : Qt::NoItemFlags;
    }
};

namespace {

void HitDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const HitRow* row = SearchPalette::Hits::rowOf(index);
    if (!row)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect rect = option.rect.adjusted(0, 0, 0, -1);
    if (index.row() == m_highlighted()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(Theme::hover());
        painter->drawRoundedRect(rect, 6, 6);
    }
    const QRect content = rect.adjusted(10, 6, -10, -6);
    paintSymbol(*painter, QRect(content.left(), content.top(), 18, content.height()), symbolOf(row->hit), 15,
                Theme::accent(), option.font);
    const QRect texts = content.adjusted(18 + 10, 0, 0, 0);
    QFont title = option.font;
    title.setPixelSize(13);
    QFont detail = option.font;
    detail.setPixelSize(12);
    const QFontMetrics titleMetrics(title);
    const QFontMetrics detailMetrics(detail);
    const int block = titleMetrics.height() + 1 + detailMetrics.height();
    const int top = texts.top() + (texts.height() - block) / 2;
    painter->setFont(title);
    painter->setPen(Theme::text());
    painter->drawText(QRect(texts.left(), top, texts.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(views::shownName(row->hit.title), Qt::ElideRight, texts.width()));
    painter->setFont(detail);
    painter->setPen(Theme::muted());
    painter->drawText(QRect(texts.left(), top + titleMetrics.height() + 1, texts.width(), detailMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      detailMetrics.elidedText(views::shownName(row->hit.detail, 256), Qt::ElideRight,
                                               std::min(texts.width(), SearchPalette::Width - 90)));
    painter->restore();
}

} // namespace

SearchOverlay::SearchOverlay(const std::shared_ptr<AppState>& app, QWidget* parent)
    : QWidget(parent), m_center(app ? app->assistant() : nullptr)
{
    setObjectName(QStringLiteral("searchOverlay"));
    hide();
    if (!m_center)
        return;
    if (parent)
        parent->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 70, 0, 0);
    m_palette = new SearchPalette(m_center, this);
    layout->addWidget(m_palette, 0, Qt::AlignTop | Qt::AlignHCenter);
    layout->addStretch(1);
    m_observations.on(m_center->searchShown, [this] { follow(); });
    m_observations.on(m_center->searchText, [this] {
        if (m_palette->field()->text().toStdString() != m_center->searchText.get())
            m_palette->field()->setText(q(m_center->searchText.get()));
    });
    follow();
}

void SearchOverlay::follow()
{
    if (!m_center->searchShown.get()) {
        hide();
        return;
    }
    m_palette->field()->setText(q(m_center->searchText.get()));
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    show();
    raise();
    m_palette->shown();
}

bool SearchOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SearchOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 64));
}

void SearchOverlay::mousePressEvent(QMouseEvent* event)
{
    // The dimming layer takes every click outside the palette.
    if (m_palette && !m_palette->geometry().contains(event->position().toPoint()))
        m_center->hideSearch();
}

SearchPalette::SearchPalette(std::shared_ptr<AssistantCenter> center, QWidget* parent)
    : QWidget(parent), m_center(std::move(center))
{
    setObjectName(QStringLiteral("searchPalette"));
    setFixedWidth(Width);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 89));
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 10);
    setGraphicsEffect(shadow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* search = new QWidget(this);
    search->setFixedHeight(44);
    auto* row = new QHBoxLayout(search);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView("magnifyingglass", 15, ThemeRole::Muted, search));
    m_field = new QLineEdit(search);
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setPlaceholderText(QString::fromUtf8("Search or ask anything\u2026"));
    m_field->setAccessibleName("Search or ask anything");
    m_field->setFrame(false);
    QFont font = m_field->font();
    font.setPixelSize(15);
    m_field->setFont(font);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString& typed) {
        m_center->searchText.set(typed.toStdString());
        m_index = 0;
        redraw();
    });
    connect(m_field, &QLineEdit::returnPressed, this, [this] { submit(); });
    row->addWidget(m_field, 1);
    row->addWidget(label("esc", 11, ThemeRole::Faint, search));
    layout->addWidget(search);

    m_line = new QFrame(this);
    m_line->setFixedHeight(1);
    Theme::fill(m_line, ThemeRole::Line);
    layout->addWidget(m_line);

    m_hits = new Hits(this);
    m_list = new HitList(this);
    m_list->setObjectName(QStringLiteral("searchList"));
    m_list->setModel(m_hits);
    m_list->setItemDelegate(new HitDelegate([this] { return m_index; }, m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setFocusPolicy(Qt::NoFocus);   // the field keeps the keys
    m_list->setUniformItemSizes(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_list->viewport()->setAutoFillBackground(false);
    m_list->viewport()->setCursor(Qt::PointingHandCursor);
    connect(m_list, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (const HitRow* picked = m_hits->rowAt(index))
            m_center->run(picked->hit);
    });
    layout->addWidget(m_list);
    redraw();
}

int SearchPalette::rowCount() const
{
    return m_hits->rowCount();
}

int SearchPalette::listHeight() const
{
    return rowCount() == 0 ? 0 : std::min(MaxListHeight, RowHeight * rowCount() + 12);
}

void SearchPalette::shown()
{
    m_field->setFocus();
    m_index = 0;
    redraw();
}

void SearchPalette::redraw()
{
    std::vector<HitRow> rows;
    for (auto& hit : m_center->hits())
        rows.push_back({std::move(hit)});
    m_hits->replace(std::move(rows));
    const bool any = rowCount() > 0;
    m_line->setVisible(any);
    m_list->setVisible(any);
    m_list->setFixedHeight(listHeight());
    m_list->viewport()->update();
    adjustSize();
    update();
}

void SearchPalette::move(int by)
{
    const int n = rowCount();
    if (n == 0)
        return;
    m_index = ((m_index + by) % n + n) % n;
    m_list->scrollTo(m_hits->index(m_index));
    m_list->viewport()->update();
}

void SearchPalette::submit()
{
    const auto hits = m_center->hits();
    if (m_index >= 0 && m_index < static_cast<int>(hits.size()))
        m_center->run(hits[static_cast<size_t>(m_index)]);
}

bool SearchPalette::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Down:
            move(1);
            return true;
        case Qt::Key_Up:
            move(-1);
            return true;
        case Qt::Key_Escape:
            m_center->hideSearch();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SearchPalette::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Theme::panel());
    painter.setPen(QPen(Theme::line(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace ostrel::app
