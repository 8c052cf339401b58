#pragma once
// The one file browser view: the toolbar (Back, Up, Home, Refresh, the host's controls, the
// More menu), the path field, the sortable column titles, the rows and the status line over
// one FileListModel. The rows are a table over an item model drawn by FileRow; the table
// keeps no selection of its own, which lives in the model. Drops of this computer's files go
// to the model's `filesDropped`; a row dragged away carries what the model's `dragItem`
// gives. The view may be rebuilt at any time: everything but focus, hover and the drop
// highlight is the model's. Main thread.

#include "Ostrel/Files/FileListModel.h"
#include "Ostrel/UI/Observations.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QLineEdit>
#include <QTableView>
#include <QWidget>

#include <memory>

class QLabel;
class QMimeData;
class QToolButton;

namespace ostrel::app {

class IconButton;

// The rows of the model as an item model: one row per entry, four columns.
class FileItems : public QAbstractTableModel {
public:
    explicit FileItems(std::shared_ptr<FileListModel> model, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void reset();

private:
    std::shared_ptr<FileListModel> m_model;
};

// The list area: clicks, double clicks, keys, the context menu, drags out and drops in.
class FileTable : public QTableView {
public:
    FileTable(std::shared_ptr<FileListModel> model, QWidget* parent = nullptr);
    int hoveredRow() const { return m_hovered; }
    bool dropTargeted() const { return m_dropTargeted; }
    // Keeps the anchor's row in view.
    void scrollToAnchor();
    // What a drag of `entry` carries away: its file, fetched only once the drop target asks.
    QMimeData* dragData(const RemoteFileEntry& entry) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    const RemoteFileEntry* entryAt(const QPoint& point) const;
    void dragEntry(const RemoteFileEntry& entry);
    void setDropTargeted(bool on);

    std::shared_ptr<FileListModel> m_model;
    int m_hovered = -1;
    bool m_dropTargeted = false;
    std::optional<QPoint> m_pressedAt;
    std::optional<RemoteFileEntry> m_pressed;
};

// A column title that sorts by its column, with the chevron of the active sort.
class SortHeader : public QAbstractButton {
public:
    SortHeader(const QString& title, FileSort key, std::shared_ptr<FileListModel> model, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // "chevron.up", "chevron.down", or empty when another column sorts.
    QString chevron() const;
    FileSort key() const { return m_key; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    FileSort m_key;
    std::shared_ptr<FileListModel> m_model;
};

// The path of a file list: the whole path while the person edits it; otherwise, when it is
// longer than the field, its start and its end with the middle elided, so neither the root nor
// the current folder is cut off. The whole path is its hover help too.
class PathField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    void setPath(const QString& path);
    // What the field holds: the whole path, or what was typed in it since.
    QString path() const { return !hasFocus() && text() == m_shown ? m_path : text(); }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showShortened();
    QString m_path;
    QString m_shown;   // what showShortened put in the field
};

class FileListView : public QWidget {
public:
    // `extra` (may be null) is the host's toolbar controls, placed after Refresh.
    FileListView(std::shared_ptr<FileListModel> model, QWidget* extra = nullptr, QWidget* parent = nullptr);

    const std::shared_ptr<FileListModel>& model() const { return m_model; }
    IconButton* backButton() const { return m_back; }
    QToolButton* moreButton() const { return m_more; }
    QLineEdit* pathField() const { return m_path; }
    FileTable* table() const { return m_table; }
    QLabel* statusLabel() const { return m_status; }
    SortHeader* header(FileSort key) const;
    // The More menu's "Select matching…": asks for a pattern and selects by it.
    void askPattern();

private:
    void refreshToolbar();
    void refreshStatus();
    void refreshRows();

    std::shared_ptr<FileListModel> m_model;
    Observations m_watch;
    IconButton* m_back = nullptr;
    QToolButton* m_more = nullptr;
    PathField* m_path = nullptr;
    SortHeader* m_headers[3] = {};
    FileTable* m_table = nullptr;
    FileItems* m_items = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace ostrel::app
