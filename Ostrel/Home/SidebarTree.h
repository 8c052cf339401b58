#pragma once
// The sidebar's client tree: the empty message, the unfiled clients, each folder's header with
// its clients, the "THIS COMPUTER" header and this computer's shells, as the rows of one model
// drawn by one list view. The view makes only the rows on screen, so ten thousand clients cost
// their rows' data, not ten thousand widgets; a reload tells the view only the rows that
// changed. A row looks and acts as the sidebar's row widgets do: hover shape, symbol, title and
// second line, "Connect to …" help, a click or Return to open, the context menus. Main thread.

#include "Ostrel/App/WindowHost.h"
#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/UI/RowsModel.h"

#include <QListView>
#include <QStyledItemDelegate>

#include <variant>

namespace ostrel::app {

struct SidebarEntry {
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    struct Client {
        ClientLine line;
        bool filed = false;   // under a folder's header, 10 further in
        bool operator==(const Client&) const = default;
    };
    struct FolderHeader {
        data::Guid id;
        std::string name;
        bool operator==(const FolderHeader&) const = default;
    };
    struct Heading {
        bool operator==(const Heading&) const = default;
    };
    struct Shell {
        std::string id;
        std::string name;
        bool operator==(const Shell&) const = default;
    };
    std::variant<Empty, Client, FolderHeader, Heading, Shell> item;

    bool operator==(const SidebarEntry&) const = default;
    bool sameItem(const SidebarEntry& other) const;
};

// The tree's rows in the order the sidebar shows them.
std::vector<SidebarEntry> sidebarEntries(const ClientLines& clients, const std::vector<data::Folder>& folders,
                                         const std::vector<LocalShell>& shells);

class SidebarTreeModel : public RowsModel<SidebarEntry> {
public:
    using RowsModel::RowsModel;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

class SidebarTreeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class SidebarTree : public QListView {
public:
    explicit SidebarTree(WindowHost& host, QWidget* parent = nullptr);
    // Reads the clients, folders and shells again; only rows that changed are redrawn.
    void reload();
    SidebarTreeModel* rows() const { return m_model; }
    // The row of a client, a folder or a shell; invalid when it is not listed.
    QModelIndex indexOfClient(const data::Guid& id) const;
    QModelIndex indexOfShell(const std::string& name) const;
    // The context menu a row offers, as a secondary click opens it; none for a row without one.
    std::unique_ptr<QMenu> menuFor(const QModelIndex& index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void run(const QModelIndex& index);

    WindowHost& m_host;
    SidebarTreeModel* m_model;
    ClientLines m_lines;
};

} // namespace ostrel::app
