#pragma once
// The home page's client cards as one item view over one model: the section headers, the cards
// in adaptive columns 270 to 320 wide and 12 apart, and the empty-state text, below a top part
// the page gives (notices, filter, favourites) that scrolls with them. The layout is arithmetic
// over the sections, and only the cards on screen are painted, so ten thousand clients cost
// their rows' data and no widget each. A card looks and acts as the card widget did: colour bar,
// name, kind, address, Connect (and Files and Transfer for SSH), the "…" menu and the context
// menu, a double click to connect; arrows move between cards and Return connects. Main thread.

#include "Ostrel/App/WindowHost.h"
#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/UI/RowsModel.h"

#include <QAbstractItemView>
#include <QString>

#include <memory>
#include <variant>

class QMenu;

namespace ostrel::app {

// A card's line and what it shows of it, one for each change of the line and shared by every row
// that shows it. The texts as drawn (before they are elided to the card's width) are made when
// a paint or a reader first asks, so a page of a hundred thousand cards makes only those it shows.
class CardFace {
public:
    explicit CardFace(ClientLine line) : line(std::move(line)) {}
    struct Shown {
        QString name;
        QString protocol;   // the pill's text
        QString address;
    };
    const Shown& shown() const;
    bool offersFiles() const { return line.protocol == "ssh"; }

    const ClientLine line;

private:
    mutable std::unique_ptr<const Shown> m_shown;   // main thread
};

// The page's one face for each line, in the lines' order. refresh() keeps the face of a line
// that did not change, so a reload after one edit makes one face and a keystroke makes none.
class CardFaces {
public:
    void refresh(const ClientLines& lines);
    const std::vector<std::shared_ptr<const CardFace>>& faces() const { return m_faces; }

private:
    std::vector<std::shared_ptr<const CardFace>> m_faces;
};

struct HomeRow {
    struct Note {
        std::string text;
        bool operator==(const Note&) const = default;
    };
    struct Header {
        std::optional<data::Guid> folder;   // none: the clients of no folder
        std::string title;
        bool operator==(const Header&) const = default;
    };
    // The page's face of the line, not a copy: a keystroke's rows point at the faces it keeps.
    struct Card {
        std::shared_ptr<const CardFace> face;
        bool operator==(const Card& other) const { return face == other.face || face->line == other.face->line; }
    };
    std::variant<Note, Header, Card> item;

    bool operator==(const HomeRow&) const = default;
    bool sameItem(const HomeRow& other) const;
};

// The page's rows for the sections (or the empty-state text) of the lines these faces show.
std::vector<HomeRow> homeRows(const CardFaces& faces, const HomeSections& sections);

class ClientCardsModel : public RowsModel<HomeRow> {
public:
    using RowsModel::RowsModel;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

// The parts of a card a click can reach.
enum class CardPart : uint8_t { None, Body, Connect, Files, Transfer, More };

class ClientCardsView : public QAbstractItemView {
public:
    explicit ClientCardsView(WindowHost& host, QWidget* parent = nullptr);
    ~ClientCardsView() override;

    ClientCardsModel* rows() const { return m_model; }
    // The page's part above the cards (notices, filter, favourites); the view keeps it.
    void setTop(QWidget* top);
    QWidget* top() const { return m_top; }

    // For tests and keyboard users alike: where a client's card is, where its parts are, and
    // its menu as the "…" button opens it.
    QModelIndex indexOfClient(const data::Guid& id) const;
    QModelIndex indexOfClient(const std::string& name) const;
    QRect partRect(const QModelIndex& index, CardPart part) const;
    std::unique_ptr<QMenu> menuFor(const QModelIndex& index);
    int columns() const;

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Layout;
    struct Pointer {
        QPersistentModelIndex index;
        CardPart part = CardPart::None;
    };
    void relayout();
    void placeTop();
    CardPart partAt(const QModelIndex& index, const QPoint& point) const;
    void press(const QModelIndex& index, CardPart part);
    std::optional<data::ClientRow> clientOf(const QModelIndex& index) const;
    const HomeRow::Card* cardAt(const QModelIndex& index) const;

    WindowHost& m_host;
    ClientCardsModel* m_model;
    QWidget* m_top = nullptr;
    std::unique_ptr<Layout> m_layout;
    Pointer m_pressed;
    Pointer m_hovered;
};

} // namespace ostrel::app
