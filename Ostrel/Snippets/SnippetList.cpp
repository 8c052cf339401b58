#include "Ostrel/Snippets/SnippetList.h"

#include "Ostrel/Snippets/SnippetsPage.h"

#include "Ostrel/UI/ItemPainting.h"
#include "Ostrel/UI/ItemViews.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/Theme.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace ostrel::app {

namespace {

using views::outsideText;
using views::shownName;

constexpr int Margin = 24;     // around the page's column
constexpr int MaxWidth = 860;  // of the column
constexpr int Spacing = 8;     // between cards
constexpr int Padding = 12;    // inside a card
const QString EmptyText = QString::fromLatin1(SnippetsPage::empty);

// A text on one line: its line breaks read as spaces.
QString oneLine(const std::string& text)
{
    return shownName(text, 4096);
}

struct Metrics {
    explicit Metrics(const QFont& font)
        : base(font), name(sizedFont(font, 13, Weight::Semibold)), body(QFontDatabase::systemFont(QFontDatabase::FixedFont)),
          description(sizedFont(font, 12, Weight::Regular)), empty(sizedFont(font, 13, Weight::Regular))
    {
        body.setPixelSize(12);
        titleHeight = std::max(QFontMetrics(name).height(), pillSize(base, QStringLiteral("Shared")).height());
        bodyHeight = QFontMetrics(body).height();
        descriptionHeight = QFontMetrics(description).height();
    }
    int cardHeight(bool described) const
    {
        const int lines = titleHeight + 3 + bodyHeight + (described ? 3 + descriptionHeight : 0);
        return Padding + std::max(lines, CompactPrimaryStyle().height) + Padding;
    }
    QFont base, name, body, description, empty;
    int titleHeight, bodyHeight, descriptionHeight;
};

const Metrics& metricsFor(const QFont& font)
{
    return views::cachedMetrics<Metrics>(font);
}

// Where a card and its parts lie in a row's rectangle: the card the column's width, at most 860,
// its buttons at its end, centred, 10 from the text and each other.
struct Geometry {
    Geometry(const QRect& row, const data::SnippetRow& snippet, const Metrics& metrics)
    {
        card = QRect(row.left(), row.top(), std::min(row.width(), MaxWidth), row.height() - Spacing);
        const QRect content = card.adjusted(Padding, Padding, -Padding, -Padding);
        const QSize useSize = buttonSize(metrics.base, CompactPrimaryStyle(), QStringLiteral("Use"));
        const QSize editSize = buttonSize(metrics.base, CompactQuietStyle(Danger::No), QStringLiteral("Edit"));
        const int buttonsTop = content.top() + (content.height() - useSize.height()) / 2;
        use = QRect(QPoint(content.right() + 1 - useSize.width(), buttonsTop), useSize);
        edit = QRect(QPoint(use.left() - 10 - editSize.width(), buttonsTop), editSize);
        text = QRect(content.left(), content.top(), std::max(40, edit.left() - 10 - content.left()), content.height());
        title = QRect(text.left(), text.top(), text.width(), metrics.titleHeight);
        body = QRect(text.left(), title.bottom() + 1 + 3, text.width(), metrics.bodyHeight);
        description = snippet.description.empty()
                          ? QRect()
                          : QRect(text.left(), body.bottom() + 1 + 3, text.width(), metrics.descriptionHeight);
    }
    QRect card, text, title, body, description, edit, use;
};

const SnippetEntry* entryAt(const QModelIndex& index)
{
    return SnippetListModel::rowOf(index);
}

class SnippetDelegate : public QStyledItemDelegate {
public:
    explicit SnippetDelegate(SnippetList* list) : QStyledItemDelegate(list), m_list(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const SnippetEntry* entry = entryAt(index);
        const Metrics& metrics = metricsFor(option.font);
        const int width = m_list->viewport()->width();
        if (!entry || !entry->snippet)
            return {width, QFontMetrics(metrics.empty).height() + Spacing};
        return {width, metrics.cardHeight(!entry->snippet->description.empty()) + Spacing};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const SnippetEntry* entry = entryAt(index);
        if (!entry)
            return;
        const Metrics& metrics = metricsFor(option.font);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (!entry->snippet) {
            painter->setFont(metrics.empty);
            painter->setPen(Theme::muted());
            painter->drawText(option.rect, Qt::AlignLeft | Qt::AlignTop, EmptyText);
            painter->restore();
            return;
        }
        const auto& snippet = *entry->snippet;
        const Geometry parts(option.rect, snippet, metrics);
        paintRounded(*painter, parts.card, 10, Theme::panel(), Theme::line());
        if ((option.state & QStyle::State_HasFocus) && m_list->hasFocus()) {
            QColor ring = Theme::accent();
            ring.setAlphaF(0.6f);
            painter->setPen(QPen(ring, 1.0));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(parts.card).adjusted(1.5, 1.5, -1.5, -1.5), 9, 9);
        }
        const QFontMetrics nameMetrics(metrics.name);
        const QSize pill = pillSize(metrics.base, QStringLiteral("Shared"));
        const int nameRoom = parts.title.width() - (snippet.shared ? 8 + pill.width() : 0);
        const QString name = nameMetrics.elidedText(entry->name, Qt::ElideRight, std::max(0, nameRoom));
        painter->setFont(metrics.name);
        painter->setPen(Theme::text());
        painter->drawText(parts.title, Qt::AlignLeft | Qt::AlignVCenter, name);
        if (snippet.shared) {
            const QRect where(parts.title.left() + nameMetrics.horizontalAdvance(name) + 8,
                              parts.title.top() + (parts.title.height() - pill.height()) / 2, pill.width(), pill.height());
            paintPill(*painter, where, QStringLiteral("Shared"), Theme::muted(), Theme::raised(), metrics.base);
        }
        painter->setFont(metrics.body);
        painter->setPen(Theme::accent());
        painter->drawText(parts.body, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(metrics.body).elidedText(entry->body, Qt::ElideRight, parts.body.width()));
        if (parts.description.isValid()) {
            painter->setFont(metrics.description);
            painter->setPen(Theme::muted());
            painter->drawText(parts.description, Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(metrics.description)
                                  .elidedText(entry->description, Qt::ElideRight, parts.description.width()));
        }
        const auto button = [&](const QRect& where, const QString& text, const ButtonStyle& style, SnippetButton which) {
            const Pressed down = m_list->isPressed(index, which) ? Pressed::Yes : Pressed::No;
            paintButton(*painter, where, text, style, resolve(style, Enabled::Yes, down), Focused::No, metrics.base);
        };
        button(parts.edit, QStringLiteral("Edit"), CompactQuietStyle(Danger::No), SnippetButton::Edit);
        button(parts.use, QStringLiteral("Use"), CompactPrimaryStyle(), SnippetButton::Use);
        painter->restore();
    }

private:
    SnippetList* m_list;
};

} // namespace

QVariant SnippetListModel::data(const QModelIndex& index, int role) const
{
    const SnippetEntry* entry = rowAt(index);
    if (!entry)
        return {};
    if (!entry->snippet)
        return role == Qt::DisplayRole || role == Qt::AccessibleTextRole ? QVariant(EmptyText) : QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return shownName(entry->snippet->name);
    case Qt::AccessibleDescriptionRole:
        return entry->body;
    default:
        return {};
    }
}

Qt::ItemFlags SnippetListModel::flags(const QModelIndex& index) const
{
    const SnippetEntry* entry = rowAt(index);
    return entry && entry->snippet ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

SnippetList::SnippetList(Actions actions, QWidget* parent)
    : QListView(parent), m_actions(std::move(actions)), m_model(new SnippetListModel(this))
{
    setModel(m_model);
    setItemDelegate(new SnippetDelegate(this));
    setObjectName(QStringLiteral("snippets"));
    setAccessibleName(QStringLiteral("Snippets"));
    views::setDrawnRowsLook(*this);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setResizeMode(QListView::Adjust);
    setViewportMargins(Margin, Margin, Margin, Margin);
}

void SnippetList::setSnippets(const std::vector<data::SnippetRow>& snippets)
{
    std::vector<SnippetEntry> rows;
    rows.reserve(snippets.size() + 1);
    if (snippets.empty())
        rows.push_back({});
    for (const auto& snippet : snippets)
        rows.push_back({snippet, oneLine(snippet.name), oneLine(snippet.body), oneLine(snippet.description)});
    m_model->replace(std::move(rows));
}

std::vector<data::SnippetRow> SnippetList::snippets() const
{
    std::vector<data::SnippetRow> out;
    for (const auto& row : m_model->rows())
        if (row.snippet)
            out.push_back(*row.snippet);
    return out;
}

QModelIndex SnippetList::indexOf(const data::Guid& id) const
{
    return m_model->indexWhere([&](const SnippetEntry& entry) { return entry.snippet && entry.snippet->id == id; });
}

QRect SnippetList::buttonRect(const QModelIndex& index, SnippetButton button) const
{
    const SnippetEntry* entry = m_model->rowAt(index);
    if (!entry || !entry->snippet)
        return {};
    const Geometry parts(visualRect(index), *entry->snippet, metricsFor(font()));
    return button == SnippetButton::Use ? parts.use : button == SnippetButton::Edit ? parts.edit : QRect();
}

SnippetButton SnippetList::buttonAt(const QModelIndex& index, const QPoint& point) const
{
    for (const auto button : {SnippetButton::Edit, SnippetButton::Use})
        if (buttonRect(index, button).contains(point))
            return button;
    return SnippetButton::None;
}

std::unique_ptr<QMenu> SnippetList::menuFor(const QModelIndex& index)
{
    const SnippetEntry* entry = m_model->rowAt(index);
    if (!entry || !entry->snippet)
        return nullptr;
    auto menu = std::make_unique<QMenu>();
    const auto add = [&](const QString& title, const std::function<void(const data::SnippetRow&)>& run) {
        QObject::connect(menu->addAction(title), &QAction::triggered, menu.get(), [run, snippet = *entry->snippet] {
            if (run)
                run(snippet);
        });
    };
    add(QStringLiteral("Use"), m_actions.use);
    add(QStringLiteral("Edit\u2026"), m_actions.edit);
    add(QStringLiteral("Pin to favourites"), m_actions.pin);
    return menu;
}

void SnippetList::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    m_pressed = index;
    m_pressedButton = event->button() == Qt::LeftButton ? buttonAt(index, at) : SnippetButton::None;
    if (index.isValid())
        viewport()->update(visualRect(index));
    QListView::mousePressEvent(event);
}

void SnippetList::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const QPersistentModelIndex pressed = m_pressed;
    const SnippetButton button = m_pressedButton;
    m_pressed = QPersistentModelIndex();
    m_pressedButton = SnippetButton::None;
    if (pressed.isValid())
        viewport()->update(visualRect(pressed));
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || button == SnippetButton::None || index != pressed
        || buttonAt(index, at) != button)
        return;
    const auto snippet = m_model->rowAt(index)->snippet;
    const auto& run = button == SnippetButton::Use ? m_actions.use : m_actions.edit;
    if (snippet && run)
        run(*snippet);
}

void SnippetList::keyPressEvent(QKeyEvent* event)
{
    const SnippetEntry* entry = m_model->rowAt(currentIndex());
    if (views::opensRow(*event, views::SpaceOpens::No) && entry && entry->snippet) {
        if (m_actions.use)
            m_actions.use(*entry->snippet);
        return;
    }
    QListView::keyPressEvent(event);
}

void SnippetList::contextMenuEvent(QContextMenuEvent* event)
{
    views::execRowMenu(*this, *event, [this](const QModelIndex& index) { return menuFor(index); });
}

bool SnippetList::viewportEvent(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QListView::viewportEvent(event);
    // The whole command or description over its line, as plain text.
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const SnippetEntry* entry = m_model->rowAt(index);
    QString text;
    QRect over;
    if (entry && entry->snippet) {
        const Geometry parts(visualRect(index), *entry->snippet, metricsFor(font()));
        if (parts.body.contains(help->pos())) {
            text = outsideText(entry->snippet->body);
            over = parts.body;
        } else if (parts.description.contains(help->pos())) {
            text = outsideText(entry->snippet->description);
            over = parts.description;
        }
    }
    views::showPartTip(*help, viewport(), text, over);
    return true;
}

} // namespace ostrel::app
