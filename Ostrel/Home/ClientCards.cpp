#include "Ostrel/Home/ClientCards.h"

#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/UI/ItemPainting.h"
#include "Ostrel/UI/ItemViews.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Overloaded.h"

#include <QContextMenuEvent>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>
#include <optional>

namespace ostrel::app {

namespace {

using views::shownName;

constexpr int Padding = 24;    // around the page's stack
constexpr int Spacing = 10;    // between the stack's items
constexpr int HeaderGap = 8;   // between a section's header and its grid
constexpr int Gap = 12;        // between cards, both ways
constexpr int CardMin = 270;
constexpr int CardMax = 320;

using platform::Overloaded;

// The fonts and fixed heights of the page's rows, from the view's font.
struct Metrics {
    explicit Metrics(const QFont& font)
        : base(font), name(sizedFont(font, 14, Weight::Semibold)), address(sizedFont(font, 12, Weight::Regular)),
          header(sizedFont(font, 11, Weight::Semibold)), note(sizedFont(font, 13, Weight::Regular))
    {
        address.setFamily(QStringLiteral("monospace"));
        address.setStyleHint(QFont::Monospace);
        titleHeight = std::max({QFontMetrics(name).height(), pillSize(base, QStringLiteral("SSH")).height(), 20});
        addressHeight = QFontMetrics(address).height();
        buttonHeight = CompactPrimaryStyle().height;
        cardHeight = 12 + titleHeight + 2 + addressHeight + 12 + buttonHeight + 12;
        headerHeight = 14 + QFontMetrics(header).height() + 2;
    }
    QFont base, name, address, header, note;
    int titleHeight, addressHeight, buttonHeight, cardHeight, headerHeight;
};

// Where a card's parts lie inside its rectangle, as the card widget's layout placed them: the
// body padded 16 (after the 4-wide colour bar) and 10 across, 12 down; the title row; the
// address 2 below it; the buttons 12 below that. Made for a card at the origin and moved to
// each card, as every card of a layout is the same size.
struct CardGeometry {
    CardGeometry(const QSize& cell, const CardFace& face, const Metrics& metrics)
    {
        const QRect body = QRect(QPoint(0, 0), cell).adjusted(4 + 12, 12, -10, -12);
        const int titleTop = body.top();
        more = QRect(body.right() - 22 + 1, titleTop + (metrics.titleHeight - 20) / 2, 22, 20);
        const QSize pillSized = pillSize(metrics.base, face.shown().protocol);
        pill = QRect(more.left() - 6 - pillSized.width(), titleTop + (metrics.titleHeight - pillSized.height()) / 2,
                     pillSized.width(), pillSized.height());
        name = QRect(body.left(), titleTop, std::max(40, pill.left() - 6 - 4 - body.left()), metrics.titleHeight);
        address = QRect(body.left(), titleTop + metrics.titleHeight + 2, body.width(), metrics.addressHeight);
        const int buttonsTop = address.bottom() + 1 + 12;
        const auto button = [&](const QString& text, const ButtonStyle& style, int left) {
            return QRect(QPoint(left, buttonsTop), buttonSize(metrics.base, style, text));
        };
        connect = button(QStringLiteral("Connect"), CompactPrimaryStyle(), body.left());
        if (face.offersFiles()) {
            files = button(QStringLiteral("Files"), CompactQuietStyle(Danger::No), connect.right() + 1 + 6);
            transfer = button(QStringLiteral("Transfer"), CompactQuietStyle(Danger::No), files.right() + 1 + 6);
        }
    }
    // The same parts for the card whose top left is `corner`.
    CardGeometry at(const QPoint& corner) const
    {
        CardGeometry moved = *this;
        for (QRect* part : {&moved.name, &moved.pill, &moved.more, &moved.address, &moved.connect, &moved.files,
                            &moved.transfer})
            if (!part->isNull())
                part->translate(corner);
        return moved;
    }
    CardPart partAt(const QPoint& point) const
    {
        for (const auto& [rect, part] : {std::pair{connect, CardPart::Connect}, std::pair{files, CardPart::Files},
                                         std::pair{transfer, CardPart::Transfer}, std::pair{more, CardPart::More}})
            if (rect.contains(point))
                return part;
        return CardPart::Body;
    }

    QRect name, pill, more, address, connect, files, transfer;
};

QColor barColor(const ClientLine& line)
{
    if (line.color)
        if (const auto colour = Color(*line.color))
            return *colour;
    return Theme::accent();
}

} // namespace

// The page's rows placed: runs of cards and the rows between them, each a block at a height.
struct ClientCardsView::Layout {
    struct Block {
        enum class Kind : uint8_t { Note, Header, Cards } kind;
        int first = 0;   // its first row
        int count = 0;   // rows in it
        int y = 0;       // in the content, from its top
        int height = 0;
    };
    explicit Layout(const QFont& font) : metrics(font) {}
    Metrics metrics;
    // A card's parts at the origin for each pill text, with and without the file buttons: a
    // paint or a move of the pointer looks them up, made once for each size of the cards.
    mutable QHash<QString, CardGeometry> frames[2];
    std::vector<Block> blocks;
    int width = 0;   // of the stack, inside the padding
    int columns = 1;
    int cell = CardMin;
    int topHeight = 0;
    int contentHeight = 0;

    const Block* blockOf(int row) const
    {
        auto found = std::upper_bound(blocks.begin(), blocks.end(), row,
                                      [](int value, const Block& block) { return value < block.first; });
        if (found == blocks.begin())
            return nullptr;
        --found;
        return row < found->first + found->count ? &*found : nullptr;
    }
    CardGeometry frameOf(const CardFace& face) const
    {
        auto& made = frames[face.offersFiles() ? 1 : 0];
        const QString& pill = face.shown().protocol;
        auto found = made.constFind(pill);
        if (found == made.cend())
            found = made.insert(pill, CardGeometry(QSize(cell, metrics.cardHeight), face, metrics));
        return *found;
    }
    QRect rectOf(int row) const
    {
        const Block* block = blockOf(row);
        if (!block)
            return {};
        if (block->kind != Block::Kind::Cards)
            return {Padding, block->y, width, block->height};
        const int at = row - block->first;
        return {Padding + (at % columns) * (cell + Gap), block->y + (at / columns) * (metrics.cardHeight + Gap), cell,
                metrics.cardHeight};
    }
    int rowAt(const QPoint& point) const
    {
        auto found = std::upper_bound(blocks.begin(), blocks.end(), point.y(),
                                      [](int value, const Block& block) { return value < block.y; });
        if (found == blocks.begin())
            return -1;
        const Block& block = *--found;
        const int down = point.y() - block.y;
        const int across = point.x() - Padding;
        if (down >= block.height || across < 0)
            return -1;
        if (block.kind != Block::Kind::Cards)
            return across < width ? block.first : -1;
        const int line = down / (metrics.cardHeight + Gap);
        const int column = across / (cell + Gap);
        if (down % (metrics.cardHeight + Gap) >= metrics.cardHeight || across % (cell + Gap) >= cell || column >= columns)
            return -1;
        const int at = line * columns + column;
        return at < block.count ? block.first + at : -1;
    }
};

const CardFace::Shown& CardFace::shown() const
{
    if (!m_shown)
        m_shown = std::make_unique<const Shown>(
            Shown{shownName(line.name), shownName(line.protocol, 16).toUpper(), shownName(line.address, 256)});
    return *m_shown;
}

void CardFaces::refresh(const ClientLines& lines)
{
    const auto& shown = lines.lines();
    std::vector<std::shared_ptr<const CardFace>> faces;
    faces.reserve(shown.size());
    for (size_t i = 0; i < shown.size(); ++i)
        if (i < m_faces.size() && m_faces[i]->line == shown[i])
            faces.push_back(std::move(m_faces[i]));
        else
            faces.push_back(std::make_shared<const CardFace>(shown[i]));
    m_faces = std::move(faces);
}

bool HomeRow::sameItem(const HomeRow& other) const
{
    if (item.index() != other.item.index())
        return false;
    if (const auto* header = std::get_if<Header>(&item))
        return header->folder == std::get<Header>(other.item).folder;
    if (const auto* card = std::get_if<Card>(&item))
        return card->face->line.id == std::get<Card>(other.item).face->line.id;
    return true;
}

std::vector<HomeRow> homeRows(const CardFaces& faces, const HomeSections& sections)
{
    std::vector<HomeRow> rows;
    if (sections.emptyText) {
        rows.push_back({HomeRow::Note{*sections.emptyText}});
        return rows;
    }
    size_t count = 0;
    for (const auto& section : sections.sections)
        count += section.clients.size() + 1;
    rows.reserve(count);
    for (const auto& section : sections.sections) {
        if (!section.title.empty())
            rows.emplace_back().item.emplace<HomeRow::Header>(section.folder, section.title);
        for (const size_t at : section.clients)
            rows.emplace_back().item.emplace<HomeRow::Card>(faces.faces()[at]);
    }
    return rows;
}

QVariant ClientCardsModel::data(const QModelIndex& index, int role) const
{
    const HomeRow* row = rowAt(index);
    if (!row || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::AccessibleDescriptionRole))
        return {};
    return std::visit(Overloaded{
                          [&](const HomeRow::Note& note) -> QVariant {
                              return role == Qt::AccessibleDescriptionRole ? QVariant() : QVariant(views::q(note.text));
                          },
                          [&](const HomeRow::Header& header) -> QVariant {
                              if (role == Qt::AccessibleDescriptionRole)
                                  return {};
                              return shownName(header.title).toUpper();
                          },
                          [&](const HomeRow::Card& card) -> QVariant {
                              if (role == Qt::AccessibleDescriptionRole)
                                  return card.face->shown().protocol + QStringLiteral(", ") + card.face->shown().address;
                              return card.face->shown().name;
                          },
                      },
                      row->item);
}

Qt::ItemFlags ClientCardsModel::flags(const QModelIndex& index) const
{
    const HomeRow* row = rowAt(index);
    return row && std::holds_alternative<HomeRow::Card>(row->item) ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

ClientCardsView::ClientCardsView(WindowHost& host, QWidget* parent)
    : QAbstractItemView(parent), m_host(host), m_model(new ClientCardsModel(this)),
      m_layout(std::make_unique<Layout>(font()))
{
    setModel(m_model);
    setObjectName(QStringLiteral("clientCards"));
    setAccessibleName(QStringLiteral("Clients"));
    views::setDrawnRowsLook(*this);
    const auto changed = [this] { relayout(); };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, changed);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(m_model, &QAbstractItemModel::modelReset, this, changed);
    connect(m_model, &QAbstractItemModel::layoutChanged, this, changed);
    relayout();
}

ClientCardsView::~ClientCardsView() = default;

void ClientCardsView::setTop(QWidget* top)
{
    if (m_top)
        m_top->deleteLater();
    m_top = top;
    if (m_top) {
        m_top->setParent(viewport());
        m_top->installEventFilter(this);
        m_top->show();
    }
    relayout();
}

int ClientCardsView::columns() const
{
    return m_layout->columns;
}

void ClientCardsView::relayout()
{
    auto& layout = *m_layout;
    if (layout.metrics.base != font())
        layout.metrics = Metrics(font());
    const Metrics& metrics = layout.metrics;
    layout.width = std::max(0, viewport()->width() - 2 * Padding);
    layout.columns = std::max(1, (layout.width + Gap) / (CardMin + Gap));
    layout.cell = std::clamp((layout.width - Gap * (layout.columns - 1)) / layout.columns, CardMin, CardMax);
    layout.frames[0].clear();
    layout.frames[1].clear();
    layout.topHeight = 0;
    if (m_top)
        layout.topHeight = m_top->hasHeightForWidth() ? m_top->heightForWidth(layout.width) : m_top->sizeHint().height();
    layout.blocks.clear();
    using Kind = Layout::Block::Kind;
    int y = Padding + layout.topHeight;
    const auto& rows = m_model->rows();
    for (size_t i = 0; i < rows.size();) {
        Layout::Block block;
        block.first = static_cast<int>(i);
        if (const auto* note = std::get_if<HomeRow::Note>(&rows[i].item)) {
            block.kind = Kind::Note;
            block.count = 1;
            const QRect room(0, 0, std::max(1, layout.width), 100000);
            block.height = 6 + QFontMetrics(metrics.note).boundingRect(room, Qt::TextWordWrap, views::q(note->text)).height();
            ++i;
        } else if (std::holds_alternative<HomeRow::Header>(rows[i].item)) {
            block.kind = Kind::Header;
            block.count = 1;
            block.height = metrics.headerHeight;
            ++i;
        } else {
            block.kind = Kind::Cards;
            size_t end = i;
            while (end < rows.size() && std::holds_alternative<HomeRow::Card>(rows[end].item))
                ++end;
            block.count = static_cast<int>(end - i);
            const int lines = (block.count + layout.columns - 1) / layout.columns;
            block.height = lines * metrics.cardHeight + (lines - 1) * Gap;
            i = end;
        }
        const bool underHeader = block.kind == Kind::Cards && !layout.blocks.empty()
                                 && layout.blocks.back().kind == Kind::Header;
        y += underHeader ? HeaderGap : Spacing;
        block.y = y;
        y += block.height;
        layout.blocks.push_back(block);
    }
    layout.contentHeight = y + Padding;
    updateGeometries();
    placeTop();
    viewport()->update();
}

void ClientCardsView::placeTop()
{
    if (m_top)
        m_top->setGeometry(Padding, Padding - verticalOffset(), m_layout->width, m_layout->topHeight);
}

void ClientCardsView::updateGeometries()
{
    auto* bar = verticalScrollBar();
    bar->setSingleStep(20);
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, m_layout->contentHeight - viewport()->height()));
    QAbstractItemView::updateGeometries();
}

void ClientCardsView::scrollContentsBy(int, int)
{
    placeTop();
    viewport()->update();
}

int ClientCardsView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

QRect ClientCardsView::visualRect(const QModelIndex& index) const
{
    if (!m_model->rowAt(index))
        return {};
    return m_layout->rectOf(index.row()).translated(0, -verticalOffset());
}

QModelIndex ClientCardsView::indexAt(const QPoint& point) const
{
    const int row = m_layout->rowAt(point + QPoint(0, verticalOffset()));
    return row >= 0 ? m_model->index(row) : QModelIndex();
}

void ClientCardsView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    const QRect rect = m_layout->rectOf(index.row());
    if (!rect.isValid())
        return;
    auto* bar = verticalScrollBar();
    const int top = bar->value();
    const int height = viewport()->height();
    if (hint == PositionAtTop || (hint == EnsureVisible && rect.top() < top))
        bar->setValue(rect.top() - Spacing);
    else if (hint == PositionAtBottom || (hint == EnsureVisible && rect.bottom() > top + height))
        bar->setValue(rect.bottom() + Spacing - height);
    else if (hint == PositionAtCenter)
        bar->setValue(rect.center().y() - height / 2);
}

QModelIndex ClientCardsView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const auto& rows = m_model->rows();
    const auto isCard = [&](int row) {
        return row >= 0 && row < int(rows.size()) && std::holds_alternative<HomeRow::Card>(rows[size_t(row)].item);
    };
    const auto step = [&](int from, int by) {
        for (int row = from + by; row >= 0 && row < int(rows.size()); row += by)
            if (isCard(row))
                return row;
        return -1;
    };
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    const auto result = [&](int row) { return row >= 0 ? m_model->index(row) : currentIndex(); };
    if (!isCard(current))
        return result(action == MoveEnd || action == MoveUp || action == MovePrevious || action == MoveLeft
                          ? step(int(rows.size()), -1)
                          : step(-1, 1));
    const auto& layout = *m_layout;
    // Up and down keep the column, across a section's end too: the point one card further.
    const auto vertical = [&](int lines) {
        const QRect rect = layout.rectOf(current);
        const int pitch = layout.metrics.cardHeight + Gap;
        QPoint aim(rect.center().x(), rect.center().y() + lines * pitch);
        for (int tries = 0; tries < 4 && aim.y() >= 0 && aim.y() < layout.contentHeight; ++tries) {
            for (int x = aim.x(); x >= Padding; x -= layout.cell + Gap)
                if (const int row = layout.rowAt({x, aim.y()}); isCard(row))
                    return row;
            aim.ry() += (lines > 0 ? 1 : -1) * (layout.metrics.headerHeight + Spacing);
        }
        return lines > 0 ? step(int(rows.size()), -1) : step(-1, 1);
    };
    const int page = std::max(1, viewport()->height() / (layout.metrics.cardHeight + Gap));
    switch (action) {
    case MoveLeft:
    case MovePrevious:
        return result(step(current, -1));
    case MoveRight:
    case MoveNext:
        return result(step(current, 1));
    case MoveUp:
        return result(vertical(-1));
    case MoveDown:
        return result(vertical(1));
    case MovePageUp:
        return result(vertical(-page));
    case MovePageDown:
        return result(vertical(page));
    case MoveHome:
        return result(step(-1, 1));
    case MoveEnd:
        return result(step(int(rows.size()), -1));
    }
    return currentIndex();
}

void ClientCardsView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags)
{
    if (const QModelIndex index = indexAt(rect.center()); index.isValid())
        selectionModel()->select(index, flags);
}

QRegion ClientCardsView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    for (const auto& range : selection)
        for (int row = range.top(); row <= range.bottom(); ++row)
            region += visualRect(m_model->index(row));
    return region;
}

void ClientCardsView::resizeEvent(QResizeEvent* event)
{
    QAbstractItemView::resizeEvent(event);
    relayout();
}

bool ClientCardsView::eventFilter(QObject* watched, QEvent* event)
{
    // The top part's content changed (a notice came or went): the cards move with it.
    if (watched == m_top && event->type() == QEvent::LayoutRequest)
        relayout();
    return QAbstractItemView::eventFilter(watched, event);
}

const HomeRow::Card* ClientCardsView::cardAt(const QModelIndex& index) const
{
    const HomeRow* row = m_model->rowAt(index);
    return row ? std::get_if<HomeRow::Card>(&row->item) : nullptr;
}

void ClientCardsView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& layout = *m_layout;
    const Metrics& metrics = layout.metrics;
    const int offset = verticalOffset();
    const QRect shown = event->rect().translated(0, offset);
    const auto& rows = m_model->rows();
    using Kind = Layout::Block::Kind;
    for (const auto& block : layout.blocks) {
        if (block.y + block.height < shown.top() || block.y > shown.bottom())
            continue;
        if (block.kind == Kind::Note) {
            painter.setFont(metrics.note);
            painter.setPen(Theme::muted());
            painter.drawText(QRect(Padding, block.y + 6 - offset, layout.width, block.height - 6),
                             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_model->index(block.first).data().toString());
            continue;
        }
        if (block.kind == Kind::Header) {
            painter.setFont(metrics.header);
            painter.setPen(Theme::faint());
            painter.drawText(QRect(Padding, block.y + 14 - offset, layout.width, block.height - 16),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(metrics.header)
                                 .elidedText(m_model->index(block.first).data().toString(), Qt::ElideRight, layout.width));
            continue;
        }
        const int pitch = metrics.cardHeight + Gap;
        const int firstLine = std::max(0, (shown.top() - block.y) / pitch);
        const int lastLine = std::min((block.count - 1) / layout.columns, (shown.bottom() - block.y) / pitch);
        for (int line = firstLine; line <= lastLine; ++line)
            for (int column = 0; column < layout.columns; ++column) {
                const int at = line * layout.columns + column;
                if (at >= block.count)
                    break;
                const int row = block.first + at;
                const CardFace& face = *std::get<HomeRow::Card>(rows[size_t(row)].item).face;
                const QRect rect = layout.rectOf(row).translated(0, -offset);
                const CardGeometry parts = layout.frameOf(face).at(rect.topLeft());
                QPainterPath shape;
                shape.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
                painter.fillPath(shape, Theme::panel());
                painter.save();
                painter.setClipPath(shape);
                painter.fillRect(QRectF(rect.left(), rect.top(), 4, rect.height()), barColor(face.line));
                painter.restore();
                painter.setPen(QPen(Theme::line(), 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawPath(shape);

                painter.setFont(metrics.name);
                painter.setPen(Theme::text());
                painter.drawText(parts.name, Qt::AlignLeft | Qt::AlignVCenter,
                                 QFontMetrics(metrics.name).elidedText(face.shown().name, Qt::ElideRight, parts.name.width()));
                paintPill(painter, parts.pill, face.shown().protocol, Theme::muted(), Theme::raised(), font());
                paintSymbol(painter, parts.more, "ellipsis", 13, Theme::muted(), font());
                painter.setFont(metrics.address);
                painter.setPen(Theme::muted());
                painter.drawText(parts.address, Qt::AlignLeft | Qt::AlignVCenter,
                                 QFontMetrics(metrics.address)
                                     .elidedText(face.shown().address, Qt::ElideMiddle,
                                                 std::min(250, parts.address.width())));
                const bool focused = hasFocus() && currentIndex().row() == row;
                const auto button = [&](const QRect& where, const QString& text, const ButtonStyle& style, CardPart part) {
                    const bool down = m_pressed.index.row() == row && m_pressed.part == part && m_hovered.part == part
                                      && m_hovered.index == m_pressed.index;
                    paintButton(painter, where, text, style, resolve(style, Enabled::Yes, down ? Pressed::Yes : Pressed::No),
                                focused && part == CardPart::Connect ? Focused::Yes : Focused::No, font());
                };
                button(parts.connect, QStringLiteral("Connect"), CompactPrimaryStyle(), CardPart::Connect);
                if (face.offersFiles()) {
                    button(parts.files, QStringLiteral("Files"), CompactQuietStyle(Danger::No), CardPart::Files);
                    button(parts.transfer, QStringLiteral("Transfer"), CompactQuietStyle(Danger::No), CardPart::Transfer);
                }
            }
    }
}

QRect ClientCardsView::partRect(const QModelIndex& index, CardPart part) const
{
    const auto* card = cardAt(index);
    if (!card)
        return {};
    const QRect rect = visualRect(index);
    const CardGeometry parts = m_layout->frameOf(*card->face).at(rect.topLeft());
    switch (part) {
    case CardPart::Connect: return parts.connect;
    case CardPart::Files: return parts.files;
    case CardPart::Transfer: return parts.transfer;
    case CardPart::More: return parts.more;
    case CardPart::Body: return rect;
    case CardPart::None: return {};
    }
    return {};
}

CardPart ClientCardsView::partAt(const QModelIndex& index, const QPoint& point) const
{
    const auto* card = cardAt(index);
    if (!card)
        return CardPart::None;
    return m_layout->frameOf(*card->face).at(visualRect(index).topLeft()).partAt(point);
}

QModelIndex ClientCardsView::indexOfClient(const data::Guid& id) const
{
    return m_model->indexWhere([&](const HomeRow& row) {
        const auto* card = std::get_if<HomeRow::Card>(&row.item);
        return card && card->face->line.id == id;
    });
}

QModelIndex ClientCardsView::indexOfClient(const std::string& name) const
{
    return m_model->indexWhere([&](const HomeRow& row) {
        const auto* card = std::get_if<HomeRow::Card>(&row.item);
        return card && card->face->line.name == name;
    });
}

std::optional<data::ClientRow> ClientCardsView::clientOf(const QModelIndex& index) const
{
    const auto* card = cardAt(index);
    const auto* workspace = m_host.workspace();
    // The vault's row as it is now: the card shows only part of it.
    return card && workspace ? workspace->client(card->face->line.id) : std::nullopt;
}

std::unique_ptr<QMenu> ClientCardsView::menuFor(const QModelIndex& index)
{
    const auto client = clientOf(index);
    if (!client)
        return nullptr;
    auto menu = std::make_unique<QMenu>();
    fillClientMenu(*menu, m_host, *client, MenuPlace::Card);
    return menu;
}

void ClientCardsView::press(const QModelIndex& index, CardPart part)
{
    const auto client = clientOf(index);
    if (!client)
        return;
    switch (part) {
    case CardPart::Connect: m_host.connect(*client); break;
    case CardPart::Files: m_host.openFiles(*client); break;
    case CardPart::Transfer: m_host.openTransfer(*client); break;
    case CardPart::More:
        if (auto menu = menuFor(index)) {
            const QRect more = partRect(index, CardPart::More);
            menu->exec(viewport()->mapToGlobal(more.bottomLeft() + QPoint(0, 1)));
        }
        break;
    case CardPart::Body:
    case CardPart::None: break;
    }
}

void ClientCardsView::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    m_pressed = {};
    if (event->button() == Qt::LeftButton && cardAt(index)) {
        m_pressed = {index, partAt(index, at)};
        m_hovered = m_pressed;
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        viewport()->update(visualRect(index));
    }
    event->accept();
}

void ClientCardsView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const Pointer now{index, partAt(index, at)};
    if (now.index != m_hovered.index || now.part != m_hovered.part) {
        if (m_hovered.index.isValid())
            viewport()->update(visualRect(m_hovered.index));
        m_hovered = now;
        if (index.isValid())
            viewport()->update(visualRect(index));
    }
    event->accept();
}

void ClientCardsView::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const Pointer pressed = m_pressed;
    m_pressed = {};
    if (pressed.index.isValid())
        viewport()->update(visualRect(pressed.index));
    const QModelIndex index = indexAt(at);
    event->accept();
    if (event->button() == Qt::LeftButton && pressed.index.isValid() && index == pressed.index
        && partAt(index, at) == pressed.part)
        press(index, pressed.part);
}

void ClientCardsView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    // On a button the second click is that button's; anywhere else on the card it connects.
    const CardPart part = partAt(index, at);
    if (part == CardPart::Body)
        press(index, CardPart::Connect);
    else if (part != CardPart::None && part != CardPart::More)
        press(index, part);
}

void ClientCardsView::keyPressEvent(QKeyEvent* event)
{
    if (views::opensRow(*event, views::SpaceOpens::Yes) && cardAt(currentIndex())) {
        press(currentIndex(), CardPart::Connect);
        return;
    }
    QAbstractItemView::keyPressEvent(event);
}

void ClientCardsView::contextMenuEvent(QContextMenuEvent* event)
{
    views::execRowMenu(*this, *event, [this](const QModelIndex& index) { return menuFor(index); });
}

bool ClientCardsView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        const CardPart part = partAt(index, help->pos());
        const QString text = part == CardPart::Files      ? QStringLiteral("Browse this host's files")
                             : part == CardPart::Transfer ? QStringLiteral("Copy files between this host and another")
                                                          : QString();
        views::showPartTip(*help, viewport(), text, partRect(index, part));
        return true;
    }
    if (event->type() == QEvent::Leave && m_hovered.index.isValid()) {
        viewport()->update(visualRect(m_hovered.index));
        m_hovered = {};
    }
    return QAbstractItemView::viewportEvent(event);
}

} // namespace ostrel::app
