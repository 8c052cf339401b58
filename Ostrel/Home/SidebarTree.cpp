#include "Ostrel/Home/SidebarTree.h"

#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/UI/ItemPainting.h"
#include "Ostrel/UI/ItemViews.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Overloaded.h"

#include <QContextMenuEvent>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <optional>

namespace ostrel::app {

namespace {

using views::outsideText;
using views::shownName;

const QString EmptyText = QStringLiteral("No saved clients yet. Use + to add one.");
const QString HeadingText = QStringLiteral("THIS COMPUTER");

using platform::Overloaded;

// The rows' fonts and heights, from the view's font. The rows of the tree's stack are 1 apart;
// each row's height holds that gap below it.
struct Metrics {
    explicit Metrics(const QFont& base)
        : base(base), title(sizedFont(base, 13, Weight::Regular)), subtitle(sizedFont(base, 11, Weight::Regular)),
          folder(sizedFont(base, 12, Weight::Semibold)), heading(sizedFont(base, 11, Weight::Semibold)),
          empty(sizedFont(base, 12, Weight::Regular)), titleHeight(QFontMetrics(title).height()),
          subtitleHeight(QFontMetrics(subtitle).height()),
          folderHeight(8 + std::max(15, QFontMetrics(folder).height()) + 2 + Gap),
          headingHeight(16 + QFontMetrics(heading).height() + 4 + Gap)
    {
    }
    int rowHeight(bool withSubtitle) const
    {
        const int lines = titleHeight + (withSubtitle ? 1 + subtitleHeight : 0);
        return 5 + std::max(SymbolHeight, lines) + 5 + Gap;
    }
    int emptyHeight(int width) const
    {
        const QRect room(0, 0, std::max(1, width - 28), 10000);
        return 4 + QFontMetrics(empty).boundingRect(room, Qt::TextWordWrap, EmptyText).height() + 4 + Gap;
    }

    static constexpr int SymbolHeight = 17;   // a 13-pixel symbol's frame
    static constexpr int Gap = 1;
    QFont base, title, subtitle, folder, heading, empty;
    int titleHeight, subtitleHeight, folderHeight, headingHeight;
};

const Metrics& metricsFor(const QFont& font)
{
    return views::cachedMetrics<Metrics>(font);
}

int viewWidth(const QStyleOptionViewItem& option)
{
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

const SidebarEntry* entryAt(const QModelIndex& index)
{
    return SidebarTreeModel::rowOf(index);
}

// A row of the sidebar's own look: the hover shape, a symbol 18 wide, the title over an
// optional second line, all 16 in from the sides (plus `indent`).
void paintRow(QPainter& painter, const QStyleOptionViewItem& option, const Metrics& metrics, std::string_view icon,
              const QColor& tint, const QString& title, const QString& subtitle, int indent)
{
    const QRect row = option.rect.adjusted(0, 0, 0, -Metrics::Gap);
    const bool lit = (option.state & QStyle::State_MouseOver) || (option.state & QStyle::State_HasFocus);
    if (lit) {
        QPainterPath path;
        path.addRoundedRect(QRectF(row).adjusted(6, 0, -6, 0), 6, 6);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(path, Theme::hover());
    }
    const QRect content = row.adjusted(16 + indent, 5, -16, -5);
    paintSymbol(painter, QRect(content.left(), content.top(), 18, content.height()), icon, 13, tint, option.font);
    const QRect text = content.adjusted(18 + 8, 0, 0, 0);
    const QFontMetrics titleMetrics(metrics.title);
    const QFontMetrics subtitleMetrics(metrics.subtitle);
    const int block = metrics.titleHeight + (subtitle.isEmpty() ? 0 : 1 + metrics.subtitleHeight);
    const int top = text.top() + (text.height() - block) / 2;
    painter.setFont(metrics.title);
    painter.setPen(Theme::text());
    painter.drawText(QRect(text.left(), top, text.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title, Qt::ElideRight, text.width()));
    if (subtitle.isEmpty())
        return;
    painter.setFont(metrics.subtitle);
    painter.setPen(Theme::muted());
    painter.drawText(QRect(text.left(), top + titleMetrics.height() + 1, text.width(), subtitleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     subtitleMetrics.elidedText(subtitle, Qt::ElideMiddle, std::min(180, text.width())));
}

QColor clientTint(const ClientLine& line)
{
    if (line.color)
        if (const auto colour = Color(*line.color))
            return *colour;
    return Theme::muted();
}

} // namespace

bool SidebarEntry::sameItem(const SidebarEntry& other) const
{
    if (item.index() != other.item.index())
        return false;
    return std::visit(Overloaded{
                          [&](const Client& c) { return c.line.id == std::get<Client>(other.item).line.id; },
                          [&](const FolderHeader& f) { return f.id == std::get<FolderHeader>(other.item).id; },
                          [&](const Shell& s) { return s.id == std::get<Shell>(other.item).id; },
                          [](const auto&) { return true; },
                      },
                      item);
}

std::vector<SidebarEntry> sidebarEntries(const ClientLines& clients, const std::vector<data::Folder>& folders,
                                         const std::vector<LocalShell>& shells)
{
    const auto tree = clientTree(clients.lines(), folders);
    std::vector<SidebarEntry> out;
    out.reserve(clients.size() + folders.size() + shells.size() + 2);
    if (tree.empty)
        out.push_back({SidebarEntry::Empty{}});
    for (const size_t at : tree.unfiled)
        out.push_back({SidebarEntry::Client{clients.lines()[at], false}});
    for (const auto& group : tree.folders) {
        out.push_back({SidebarEntry::FolderHeader{group.folder.id, group.folder.name}});
        for (const size_t at : group.clients)
            out.push_back({SidebarEntry::Client{clients.lines()[at], true}});
    }
    out.push_back({SidebarEntry::Heading{}});
    for (const auto& shell : shells)
        out.push_back({SidebarEntry::Shell{shell.id, shell.name}});
    return out;
}

QVariant SidebarTreeModel::data(const QModelIndex& index, int role) const
{
    const SidebarEntry* entry = rowAt(index);
    if (!entry)
        return {};
    const auto title = [&]() -> QString {
        return std::visit(Overloaded{
                              [](const SidebarEntry::Empty&) { return EmptyText; },
                              [](const SidebarEntry::Client& c) { return shownName(c.line.name); },
                              [](const SidebarEntry::FolderHeader& f) { return shownName(f.name); },
                              [](const SidebarEntry::Heading&) { return HeadingText; },
                              [](const SidebarEntry::Shell& s) { return shownName(s.name); },
                          },
                          entry->item);
    };
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return title();
    case Qt::AccessibleDescriptionRole:
        if (const auto* client = std::get_if<SidebarEntry::Client>(&entry->item))
            return shownName(client->line.address);
        return {};
    case Qt::ToolTipRole:
        if (const auto* client = std::get_if<SidebarEntry::Client>(&entry->item))
            return QStringLiteral("Connect to %1").arg(outsideText(client->line.name));
        if (const auto* shell = std::get_if<SidebarEntry::Shell>(&entry->item))
            return QStringLiteral("Open %1 in a new tab").arg(outsideText(shell->name));
        return {};
    default:
        return {};
    }
}

Qt::ItemFlags SidebarTreeModel::flags(const QModelIndex& index) const
{
    const SidebarEntry* entry = rowAt(index);
    if (!entry || std::holds_alternative<SidebarEntry::Empty>(entry->item)
        || std::holds_alternative<SidebarEntry::Heading>(entry->item))
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled;
}

void SidebarTreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const SidebarEntry* entry = entryAt(index);
    if (!entry)
        return;
    const Metrics& metrics = metricsFor(option.font);
    painter->save();
    std::visit(Overloaded{
                   [&](const SidebarEntry::Empty&) {
                       painter->setFont(metrics.empty);
                       painter->setPen(Theme::muted());
                       painter->drawText(option.rect.adjusted(14, 4, -14, -4 - Metrics::Gap),
                                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, EmptyText);
                   },
                   [&](const SidebarEntry::Client& c) {
                       paintRow(*painter, option, metrics, clientIcon(c.line.protocol), clientTint(c.line),
                                shownName(c.line.name), shownName(c.line.address, 256), c.filed ? 10 : 0);
                   },
                   [&](const SidebarEntry::FolderHeader& f) {
                       const QRect content = option.rect.adjusted(14, 8, -14, -2 - Metrics::Gap);
                       paintSymbol(*painter, QRect(content.left(), content.top() + (content.height() - 15) / 2, 15, 15),
                                   "folder", 11, Theme::faint(), option.font);
                       const QRect text = content.adjusted(15 + 6, 0, 0, 0);
                       painter->setFont(metrics.folder);
                       painter->setPen(Theme::muted());
                       painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                                         QFontMetrics(metrics.folder).elidedText(shownName(f.name), Qt::ElideRight,
                                                                                 text.width()));
                   },
                   [&](const SidebarEntry::Heading&) {
                       painter->setFont(metrics.heading);
                       painter->setPen(Theme::faint());
                       painter->drawText(option.rect.adjusted(14, 16, -14, -4 - Metrics::Gap),
                                         Qt::AlignLeft | Qt::AlignVCenter, HeadingText);
                   },
                   [&](const SidebarEntry::Shell& s) {
                       paintRow(*painter, option, metrics, "terminal", Theme::muted(), shownName(s.name), QString(), 0);
                   },
               },
               entry->item);
    painter->restore();
}

QSize SidebarTreeDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const SidebarEntry* entry = entryAt(index);
    if (!entry)
        return {};
    const Metrics& metrics = metricsFor(option.font);
    const int width = viewWidth(option);
    const int height = std::visit(Overloaded{
                                      [&](const SidebarEntry::Empty&) { return metrics.emptyHeight(width); },
                                      [&](const SidebarEntry::Client& c) {
                                          return metrics.rowHeight(!c.line.address.empty());
                                      },
                                      [&](const SidebarEntry::FolderHeader&) { return metrics.folderHeight; },
                                      [&](const SidebarEntry::Heading&) { return metrics.headingHeight; },
                                      [&](const SidebarEntry::Shell&) { return metrics.rowHeight(false); },
                                  },
                                  entry->item);
    return {width, height};
}

SidebarTree::SidebarTree(WindowHost& host, QWidget* parent)
    : QListView(parent), m_host(host), m_model(new SidebarTreeModel(this))
{
    setModel(m_model);
    setItemDelegate(new SidebarTreeDelegate(this));
    setObjectName(QStringLiteral("sidebarClients"));
    setAccessibleName(QStringLiteral("Clients"));
    views::setDrawnRowsLook(*this);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { run(index); });
    reload();
}

void SidebarTree::reload()
{
    std::vector<data::Folder> folders;
    if (const auto* workspace = m_host.workspace())
        workspace->readClients([&](const std::vector<data::ClientRow>& clients, const std::vector<data::Folder>& inVault) {
            m_lines.refresh(clients);
            folders = inVault;
        });
    else
        m_lines.refresh({});
    m_model->replace(sidebarEntries(m_lines, folders, m_host.shells()));
}

QModelIndex SidebarTree::indexOfClient(const data::Guid& id) const
{
    return m_model->indexWhere([&](const SidebarEntry& entry) {
        const auto* client = std::get_if<SidebarEntry::Client>(&entry.item);
        return client && client->line.id == id;
    });
}

QModelIndex SidebarTree::indexOfShell(const std::string& name) const
{
    return m_model->indexWhere([&](const SidebarEntry& entry) {
        const auto* shell = std::get_if<SidebarEntry::Shell>(&entry.item);
        return shell && shell->name == name;
    });
}

void SidebarTree::run(const QModelIndex& index)
{
    const SidebarEntry* entry = m_model->rowAt(index);
    if (!entry)
        return;
    auto& host = m_host;
    if (const auto* client = std::get_if<SidebarEntry::Client>(&entry->item)) {
        // The vault's row as it is now: the line shows only what the sidebar draws.
        const auto* workspace = host.workspace();
        if (const auto row = workspace ? workspace->client(client->line.id) : std::nullopt)
            host.connect(*row);
    } else if (const auto* shell = std::get_if<SidebarEntry::Shell>(&entry->item)) {
        const LocalShell chosen{shell->id, shell->name};
        host.setPage(std::nullopt);
        host.newLocalTab(chosen);
    }
}

std::unique_ptr<QMenu> SidebarTree::menuFor(const QModelIndex& index)
{
    const SidebarEntry* entry = m_model->rowAt(index);
    if (!entry)
        return nullptr;
    auto& host = m_host;
    if (const auto* client = std::get_if<SidebarEntry::Client>(&entry->item)) {
        const auto* workspace = host.workspace();
        const auto row = workspace ? workspace->client(client->line.id) : std::nullopt;
        if (!row)
            return nullptr;
        auto menu = std::make_unique<QMenu>();
        fillClientMenu(*menu, host, *row, MenuPlace::Sidebar);
        return menu;
    }
    if (const auto* header = std::get_if<SidebarEntry::FolderHeader>(&entry->item)) {
        const auto* workspace = host.workspace();
        std::optional<data::Folder> folder;
        for (const auto& each : workspace ? workspace->folders() : std::vector<data::Folder>{})
            if (each.id == header->id)
                folder = each;
        if (!folder)
            return nullptr;
        auto menu = std::make_unique<QMenu>();
        QObject::connect(menu->addAction(QStringLiteral("Show QR code for this folder\u2026")), &QAction::triggered,
                         menu.get(), [&host, shown = *folder] { host.showQr(shown); });
        QObject::connect(menu->addAction(QStringLiteral("Export this folder's hosts\u2026")), &QAction::triggered,
                         menu.get(), [&host, shown = *folder] { host.exportHosts(shown); });
        return menu;
    }
    return nullptr;
}

void SidebarTree::keyPressEvent(QKeyEvent* event)
{
    if (views::opensRow(*event, views::SpaceOpens::Yes) && currentIndex().isValid()) {
        run(currentIndex());
        return;
    }
    QListView::keyPressEvent(event);
}

void SidebarTree::contextMenuEvent(QContextMenuEvent* event)
{
    views::execRowMenu(*this, *event, [this](const QModelIndex& index) { return menuFor(index); });
}

bool SidebarTree::viewportEvent(QEvent* event)
{
    const bool handled = QListView::viewportEvent(event);
    if (event->type() == QEvent::HoverMove || event->type() == QEvent::MouseMove) {
        const QPoint at = event->type() == QEvent::HoverMove ? static_cast<QHoverEvent*>(event)->position().toPoint()
                                                              : static_cast<QMouseEvent*>(event)->position().toPoint();
        const SidebarEntry* entry = m_model->rowAt(indexAt(at));
        const bool clickable = entry
            && (std::holds_alternative<SidebarEntry::Client>(entry->item)
                || std::holds_alternative<SidebarEntry::Shell>(entry->item));
        if (clickable)
            viewport()->setCursor(Qt::PointingHandCursor);
        else
            viewport()->unsetCursor();
    }
    return handled;
}

} // namespace ostrel::app
