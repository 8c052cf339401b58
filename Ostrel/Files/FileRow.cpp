#include "Ostrel/Files/FileRow.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/UI/Symbols.h"

#include "OstrelPlatform/MainQueue.h"

#include <QMenu>
#include <QPainter>

namespace ostrel::app {

namespace FilePaths = core::FilePaths;

namespace {

QString qt(const std::string& text)
{
    return views::q(text);
}

} // namespace

FileRow::FileRow(std::shared_ptr<FileListModel> model, std::function<int()> hovered, QObject* parent)
    : QStyledItemDelegate(parent), m_model(std::move(model)), m_hovered(std::move(hovered))
{
}

FileRowLook FileRow::look(const RemoteFileEntry& entry)
{
    FileRowLook out;
    out.symbol = entry.isDirectory ? "folder.fill" : entry.isLink ? "link" : "doc";
    out.symbolTint = entry.isDirectory ? ThemeRole::Accent : ThemeRole::Muted;
    std::string name = VisibleText::of(entry.name);
    if (entry.linkTarget)
        name += "  \u2192  " + VisibleText::of(*entry.linkTarget);
    out.name = qt(name);
    out.size = entry.isDirectory ? QString() : qt(FilePaths::size(entry.size));
    out.modified = qt(FilePaths::modified(entry.modified));
    return out;
}

std::optional<QColor> FileRow::background(bool selected, bool hovered)
{
    if (selected)
        return Theme::accentWash();
    if (hovered) {
        QColor hover = Theme::hover();
        hover.setAlphaF(hover.alphaF() * 0.5f);
        return hover;
    }
    return std::nullopt;
}

QString FileRow::accessibleText(const RemoteFileEntry& entry)
{
    const QString name = qt(VisibleText::of(entry.name));
    return entry.isDirectory ? name + ", folder" : name + ", " + qt(FilePaths::size(entry.size));
}

QMenu* FileRow::menu(const std::shared_ptr<FileListModel>& model, const RemoteFileEntry& entry, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::weak_ptr<FileListModel> weak = model;
    if (model->extraMenu)
        for (auto& extra : model->extraMenu(entry)) {
            QAction* action = menu->addAction(qt(extra.title));
            QObject::connect(action, &QAction::triggered, menu, [run = extra.run] {
                // Hosts' entries may ask or open windows: after the menu has closed.
                platform::MainQueue::post(run);
            });
        }
    QObject::connect(menu->addAction("Copy path"), &QAction::triggered, menu, [weak, entry] {
        if (auto self = weak.lock())
            self->copyPath(entry);
    });
    const bool manage = model->canManage();
    QAction* rename = menu->addAction("Rename\u2026");
    QObject::connect(rename, &QAction::triggered, menu, [weak, entry] {
        afterThisEvent(weak, [entry](FileListModel& self) { self.rename(entry); });
    });
    QAction* permissions = menu->addAction("Permissions\u2026");
    QObject::connect(permissions, &QAction::triggered, menu, [weak, entry] {
        afterThisEvent(weak, [entry](FileListModel& self) { self.permissions(entry); });
    });
    menu->addSeparator();
    QAction* remove = menu->addAction("Delete\u2026");
    QObject::connect(remove, &QAction::triggered, menu, [weak, entry] {
        afterThisEvent(weak, [entry](FileListModel& self) { self.remove(entry); });
    });
    for (QAction* changing : {rename, permissions, remove})
        changing->setEnabled(manage);
    return menu;
}

QSize FileRow::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return {0, FileColumns::RowHeight};
}

void FileRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto& list = m_model->entries.get();
    if (index.row() < 0 || size_t(index.row()) >= list.size())
        return;
    const auto& entry = list[size_t(index.row())];
    const FileRowLook row = look(entry);
    const QRect cell = option.rect;
    painter->save();
    if (const auto fill = background(m_model->selected->count(entry.fullPath) > 0, m_hovered() == index.row()))
        painter->fillRect(cell, *fill);
    QFont font = option.font;
    switch (index.column()) {
    case 0: {
        font.setPixelSize(13);
        painter->setFont(font);
        painter->setPen(Theme::color(row.symbolTint));
        painter->drawText(cell.adjusted(10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          symbolGlyph(row.symbol.toStdString(), font));
        break;
    }
    case 1: {
        font.setPixelSize(13);
        painter->setFont(font);
        painter->setPen(Theme::text());
        const QString shown = painter->fontMetrics().elidedText(row.name, Qt::ElideMiddle, cell.width() - 4);
        painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        break;
    }
    case 2:
        font.setPixelSize(12);
        painter->setFont(font);
        painter->setPen(Theme::muted());
        painter->drawText(cell.adjusted(0, 0, -10, 0), Qt::AlignRight | Qt::AlignVCenter, row.size);
        break;
    default:
        font.setPixelSize(12);
        painter->setFont(font);
        painter->setPen(Theme::muted());
        painter->drawText(cell.adjusted(0, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, row.modified);
        break;
    }
    painter->restore();
}

} // namespace ostrel::app
