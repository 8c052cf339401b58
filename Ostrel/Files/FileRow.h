#pragma once
// One row of a file list as the table draws it (no widget per row): the four columns (icon,
// name with its link target, size, date), the background of a selected or hovered row, the
// row's context menu and its accessible text. The list view (FileListView.h) turns clicks,
// double clicks and drags into calls on the model; this file only draws and builds. Main
// thread.

#include "Ostrel/Files/FileListModel.h"
#include "Ostrel/UI/Theme.h"

#include <QStyledItemDelegate>

#include <functional>
#include <memory>

class QMenu;

namespace ostrel::app {

// Column widths, shared with the header row: the icon's 24 after the row's 10 of padding,
// the size's 74 with 10 after it, the date's 112 with the row's 10 of padding.
namespace FileColumns {
    inline constexpr int Icon = 34;
    inline constexpr int Size = 84;
    inline constexpr int Modified = 122;
    inline constexpr int RowHeight = 26;
} // namespace FileColumns

struct FileRowLook {
    QString symbol;       // "folder.fill", "link" or "doc"
    ThemeRole symbolTint;
    QString name;         // made visible, with "  →  target" for a link
    QString size;         // empty for a folder
    QString modified;
};

class FileRow : public QStyledItemDelegate {
public:
    // `hovered` names the row under the pointer (-1 for none).
    FileRow(std::shared_ptr<FileListModel> model, std::function<int()> hovered, QObject* parent = nullptr);

    static FileRowLook look(const RemoteFileEntry& entry);
    // Theme::accentWash for a selected row, else Theme::hover at half opacity under the
    // pointer, else nothing.
    static std::optional<QColor> background(bool selected, bool hovered);
    static QString accessibleText(const RemoteFileEntry& entry);
    // The host's entries, "Copy path", "Rename…", "Permissions…", a divider and "Delete…",
    // the three that change files disabled where the file system cannot manage them.
    static QMenu* menu(const std::shared_ptr<FileListModel>& model, const RemoteFileEntry& entry, QWidget* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    std::shared_ptr<FileListModel> m_model;
    std::function<int()> m_hovered;
};

} // namespace ostrel::app
