#include "Ostrel/Files/FileListView.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Files/FileRow.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/Symbols.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>

namespace ostrel::app {

namespace {

QString qt(const std::string& text)
{
    return views::q(text);
}

// A file URL from the path's own bytes, percent-encoded: a name that is not UTF-8 keeps them,
// where a QString would have put U+FFFD in their place and named a file that does not exist.
QUrl localFileUrl(const std::string& path)
{
    return QUrl::fromEncoded(QByteArrayLiteral("file://") + QByteArray::fromStdString(path).toPercentEncoding("/"),
                             QUrl::StrictMode);
}

// A dragged row's file, handed over only when the drop target asks for it: a file of this
// computer at once, a remote one copied here first, with a progress window that can stop it.
class FileDragData : public QMimeData {
public:
    explicit FileDragData(FileDragItem item) : m_item(std::move(item)) {}

    QStringList formats() const override
    {
        return m_item.localPath || m_item.fetch ? QStringList{QStringLiteral("text/uri-list")} : QStringList{};
    }
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    QVariant retrieveData(const QString& type, QMetaType) const override
    {
        if (!hasFormat(type))
            return {};
        if (!m_path) {
            if (m_item.localPath)
                m_path = *m_item.localPath;
            else if (!m_failed)
                fetch();
        }
        if (!m_path)
            return {};
        return QVariant(QList<QVariant>{localFileUrl(*m_path)});
    }

private:
    void fetch() const
    {
        struct Shared {
            std::atomic<int64_t> done{0};
            std::atomic<bool> finished{false};
            std::mutex mutex;
            std::optional<std::string> path;   // guarded by mutex
        };
        auto shared = std::make_shared<Shared>();
        auto source = std::make_shared<platform::CancelSource>();
        platform::TaskPool::shared().post([shared, source, fetch = m_item.fetch] {
            std::optional<std::string> path;
            try {
                path = fetch([shared](int64_t done) { shared->done = done; }, source->token());
            } catch (const std::exception&) {
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->path = path;
            }
            shared->finished = true;
        });
        const auto progress = views::progressDialog(qt("Copying " + VisibleText::of(m_item.name) + "\u2026"), "Stop", 0, 1000);
        progress->setWindowTitle("Ostrel");
        progress->setMinimumDuration(300);
        progress->setWindowModality(Qt::ApplicationModal);
        const double total = double(std::max<int64_t>(m_item.size, 1));
        while (!shared->finished) {
            if (progress->wasCanceled())
                source->cancel();
            progress->setValue(int(std::min(1.0, double(shared->done) / total) * 999));
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            platform::MainQueue::drain();
        }
        std::lock_guard lock(shared->mutex);
        m_path = shared->path;
        m_failed = !m_path;
    }

    FileDragItem m_item;
    mutable std::optional<std::string> m_path;
    mutable bool m_failed = false;
};

} // namespace

// ---- FileItems

FileItems::FileItems(std::shared_ptr<FileListModel> model, QObject* parent)
    : QAbstractTableModel(parent), m_model(std::move(model))
{
}

int FileItems::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_model->entries->size());
}

int FileItems::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 4;
}

QVariant FileItems::data(const QModelIndex& index, int role) const
{
    const auto& list = m_model->entries.get();
    if (!index.isValid() || size_t(index.row()) >= list.size())
        return {};
    const auto& entry = list[size_t(index.row())];
    if (role == Qt::AccessibleTextRole)
        return FileRow::accessibleText(entry);
    if (role != Qt::DisplayRole)
        return {};
    const FileRowLook look = FileRow::look(entry);
    switch (index.column()) {
    case 0: return look.symbol;
    case 1: return look.name;
    case 2: return look.size;
    default: return look.modified;
    }
}

void FileItems::reset()
{
    beginResetModel();
    endResetModel();
}

// ---- FileTable

FileTable::FileTable(std::shared_ptr<FileListModel> model, QWidget* parent)
    : QTableView(parent), m_model(std::move(model))
{
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName("Files");
    setAttribute(Qt::WA_MacShowFocusRect, false);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(FileColumns::RowHeight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setItemDelegate(new FileRow(m_model, [this] { return m_hovered; }, this));
    viewport()->setAutoFillBackground(false);
}

const RemoteFileEntry* FileTable::entryAt(const QPoint& point) const
{
    const int row = rowAt(point.y());
    const auto& list = m_model->entries.get();
    return row >= 0 && size_t(row) < list.size() ? &list[size_t(row)] : nullptr;
}

void FileTable::scrollToAnchor()
{
    if (!m_model->anchor)
        return;
    const auto& list = m_model->entries.get();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].fullPath == *m_model->anchor) {
            scrollTo(model()->index(int(i), 1), QAbstractItemView::EnsureVisible);
            return;
        }
}

void FileTable::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    m_pressedAt.reset();
    m_pressed.reset();
    const auto* entry = entryAt(event->position().toPoint());
    if (!entry || event->button() != Qt::LeftButton)
        return;
    const RemoteFileEntry clicked = *entry;
    m_pressedAt = event->position().toPoint();
    m_pressed = clicked;
    const auto held = event->modifiers();
    m_model->click(clicked, {held.testFlag(Qt::ControlModifier), held.testFlag(Qt::ShiftModifier)});
}

void FileTable::mouseMoveEvent(QMouseEvent* event)
{
    const int row = rowAt(event->position().toPoint().y());
    if (row != m_hovered) {
        m_hovered = row;
        viewport()->update();
    }
    if (m_pressedAt && m_pressed && (event->buttons() & Qt::LeftButton)
        && (event->position().toPoint() - *m_pressedAt).manhattanLength() >= QApplication::startDragDistance()) {
        const RemoteFileEntry dragged = *m_pressed;
        m_pressedAt.reset();
        m_pressed.reset();
        dragEntry(dragged);
    }
}

void FileTable::mouseReleaseEvent(QMouseEvent*)
{
    m_pressedAt.reset();
    m_pressed.reset();
}

void FileTable::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (const auto* entry = entryAt(event->position().toPoint()); entry && event->button() == Qt::LeftButton)
        afterThisEvent(m_model, [opened = *entry](FileListModel& model) { model.open(opened); });
}

void FileTable::leaveEvent(QEvent* event)
{
    m_hovered = -1;
    viewport()->update();
    QTableView::leaveEvent(event);
}

void FileTable::keyPressEvent(QKeyEvent* event)
{
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        m_model->move(event->key() == Qt::Key_Up ? -1 : 1, shift ? Extend::Yes : Extend::No);
        scrollToAnchor();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (const auto chosen = m_model->selection(); !chosen.empty())
            afterThisEvent(m_model, [first = chosen.front()](FileListModel& model) { model.open(first); });
        break;
    case Qt::Key_Delete:
        if (const auto chosen = m_model->selection(); !chosen.empty() && m_model->canManage())
            afterThisEvent(m_model, [first = chosen.front()](FileListModel& model) { model.remove(first); });
        break;
    default:
        // Nothing else belongs to the list: no selection by typing, no table navigation.
        event->ignore();
        return;
    }
    event->accept();
}

void FileTable::contextMenuEvent(QContextMenuEvent* event)
{
    const auto* entry = entryAt(viewport()->mapFrom(this, event->pos()));
    if (!entry)
        return;
    FileRow::menu(m_model, *entry, this)->popup(event->globalPos());
}

QMimeData* FileTable::dragData(const RemoteFileEntry& entry) const
{
    return new FileDragData(m_model->dragItem ? m_model->dragItem(entry) : FileDragItem{});
}

void FileTable::dragEntry(const RemoteFileEntry& entry)
{
    auto* drag = new QDrag(this);
    drag->setMimeData(dragData(entry));
    drag->exec(Qt::CopyAction);
}

namespace {

bool carriesFiles(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return false;
    for (const auto& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

} // namespace

void FileTable::setDropTargeted(bool on)
{
    if (m_dropTargeted == on)
        return;
    m_dropTargeted = on;
    viewport()->update();
}

void FileTable::dragEnterEvent(QDragEnterEvent* event)
{
    // Our own rows dragged inside the list are no drop.
    if (event->source() == this || !carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    setDropTargeted(true);
    event->acceptProposedAction();
}

void FileTable::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->source() == this || !carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FileTable::dragLeaveEvent(QDragLeaveEvent*)
{
    setDropTargeted(false);
}

void FileTable::dropEvent(QDropEvent* event)
{
    setDropTargeted(false);
    std::vector<std::string> paths;
    if (event->mimeData())
        for (const auto& url : event->mimeData()->urls())
            if (url.isLocalFile())
                paths.push_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    if (!paths.empty())
        afterThisEvent(m_model, [paths](FileListModel& list) {
            if (list.filesDropped)
                list.filesDropped(paths);
        });
}

void FileTable::paintEvent(QPaintEvent* event)
{
    if (m_dropTargeted) {
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), Theme::accentWash());
    }
    QTableView::paintEvent(event);
}

// ---- SortHeader

SortHeader::SortHeader(const QString& title, FileSort key, std::shared_ptr<FileListModel> model, QWidget* parent)
    : QAbstractButton(parent), m_title(title), m_key(key), m_model(std::move(model))
{
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    const QString help = "Sort by " + title.toLower();
    setToolTip(help);
    setAccessibleName(help);
    connect(this, &QAbstractButton::clicked, this, [this] { m_model->sortBy(m_key); });
}

QSize SortHeader::sizeHint() const
{
    return {60, 18};
}

QString SortHeader::chevron() const
{
    if (m_model->sort.get() != m_key)
        return {};
    return m_model->ascending.get() ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
}

void SortHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(Theme::muted());
    QFont title = font();
    title.setPixelSize(11);
    title.setWeight(QFont::Medium);
    painter.setFont(title);
    const int width = painter.fontMetrics().horizontalAdvance(m_title);
    const bool trailing = m_key == FileSort::size;
    QString mark;
    QFont small = font();
    small.setPixelSize(8);
    small.setBold(true);
    if (const QString symbol = chevron(); !symbol.isEmpty())
        mark = symbolGlyph(symbol.toStdString(), small);
    const int markWidth = mark.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(mark) + 3;
    int x = trailing ? rect().width() - width - markWidth : 0;
    painter.drawText(QRect(x, 0, width, height()), Qt::AlignLeft | Qt::AlignVCenter, m_title);
    if (!mark.isEmpty()) {
        painter.setFont(small);
        painter.drawText(QRect(x + width + 3, 0, markWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, mark);
    }
}

// ---- FileListView

FileListView::FileListView(std::shared_ptr<FileListModel> model, QWidget* extra, QWidget* parent)
    : QWidget(parent), m_model(std::move(model))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(6, 6, 6, 0);
    toolbar->setSpacing(0);
    const std::weak_ptr<FileListModel> weak = m_model;
    const auto act = [weak](void (FileListModel::*op)()) {
        return [weak, op] { afterThisEvent(weak, [op](FileListModel& list) { (list.*op)(); }); };
    };
    m_back = new IconButton("chevron.left", "Back", std::nullopt, act(&FileListModel::back), this);
    toolbar->addWidget(m_back);
    toolbar->addWidget(new IconButton("arrow.up", "Up one folder", std::nullopt, act(&FileListModel::up), this));
    toolbar->addWidget(new IconButton("house", "Home folder", std::nullopt, act(&FileListModel::home), this));
    toolbar->addWidget(new IconButton("arrow.clockwise", "Refresh", std::nullopt, act(&FileListModel::refresh), this));
    if (extra) {
        extra->setParent(this);
        toolbar->addWidget(extra, 1);
    } else {
        toolbar->addStretch(1);
    }
    m_more = new QToolButton(this);
    m_more->setText(symbolGlyph("ellipsis", font()));
    m_more->setToolTip("More");
    m_more->setAccessibleName("More");
    m_more->setAutoRaise(true);
    m_more->setFixedSize(26, 26);
    m_more->setPopupMode(QToolButton::InstantPopup);
    m_more->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    auto* menu = new QMenu(m_more);
    QAction* hidden = menu->addAction("Show hidden files");
    hidden->setCheckable(true);
    connect(menu, &QMenu::aboutToShow, hidden, [this, hidden] { hidden->setChecked(m_model->showHidden.get()); });
    connect(hidden, &QAction::triggered, this, [this](bool on) { m_model->showHidden.set(on); });
    connect(menu->addAction("Select matching\u2026"), &QAction::triggered, this, [this] {
        platform::MainQueue::post([self = QPointer<FileListView>(this)] {
            if (self)
                self->askPattern();
        });
    });
    connect(menu->addAction("Select all"), &QAction::triggered, this, [this] { m_model->selectAll(); });
    m_more->setMenu(menu);
    toolbar->addWidget(m_more);
    column->addLayout(toolbar);

    m_path = new PathField(this);
    m_path->setPlaceholderText("Path");
    m_path->setAccessibleName("Path");
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    m_path->setFont(mono);
    m_path->setFixedHeight(28);
    m_path->setTextMargins(4, 0, 4, 0);
    connect(m_path, &QLineEdit::textEdited, this, [this](const QString& text) { m_model->pathText.set(text.toStdString()); });
    connect(m_path, &QLineEdit::returnPressed, this, [this] {
        m_model->pathText.set(m_path->path().toStdString());
        afterThisEvent(m_model, [](FileListModel& list) { list.submitPath(); });
    });
    auto* pathRow = new QHBoxLayout();
    pathRow->setContentsMargins(8, 4, 8, 6);
    pathRow->addWidget(m_path);
    column->addLayout(pathRow);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(10 + 24, 4, 10, 4);
    header->setSpacing(0);
    m_headers[0] = new SortHeader("Name", FileSort::name, m_model, this);
    m_headers[1] = new SortHeader("Size", FileSort::size, m_model, this);
    m_headers[2] = new SortHeader("Modified", FileSort::modified, m_model, this);
    m_headers[1]->setFixedWidth(74);
    m_headers[2]->setFixedWidth(112);
    header->addWidget(m_headers[0], 1);
    header->addWidget(m_headers[1]);
    header->addSpacing(10);
    header->addWidget(m_headers[2]);
    column->addLayout(header);

    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setObjectName("divider");
    Theme::fill(divider, ThemeRole::Line);
    column->addWidget(divider);

    m_table = new FileTable(m_model, this);
    m_items = new FileItems(m_model, m_table);
    m_table->setModel(m_items);
    auto* columns = m_table->horizontalHeader();
    columns->setMinimumSectionSize(0);
    columns->setSectionResizeMode(0, QHeaderView::Fixed);
    columns->setSectionResizeMode(1, QHeaderView::Stretch);
    columns->setSectionResizeMode(2, QHeaderView::Fixed);
    columns->setSectionResizeMode(3, QHeaderView::Fixed);
    columns->resizeSection(0, FileColumns::Icon);
    columns->resizeSection(2, FileColumns::Size);
    columns->resizeSection(3, FileColumns::Modified);
    column->addWidget(m_table, 1);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont small = font();
    small.setPixelSize(12);
    m_status->setFont(small);
    m_status->setMaximumHeight(QFontMetrics(small).lineSpacing() * 2 + 2);
    m_status->setContentsMargins(12, 4, 12, 8);
    column->addWidget(m_status);

    m_watch.on(m_model->entries, [this] { refreshRows(); });
    m_watch.on(m_model->selected, [this] { m_table->viewport()->update(); });
    m_watch.on(m_model->status, [this] { refreshStatus(); });
    m_watch.on(m_model->statusIsError, [this] { refreshStatus(); });
    m_watch.on(m_model->history, [this] { refreshToolbar(); });
    m_watch.on(m_model->pathText, [this] {
        if (m_path->path().toStdString() != m_model->pathText.get())
            m_path->setPath(qt(m_model->pathText.get()));
    });
    const auto headers = [this] {
        for (auto* each : m_headers)
            each->update();
    };
    m_watch.on(m_model->ascending, headers);
    m_watch.on(m_model->sort, headers);
    m_path->setPath(qt(m_model->pathText.get()));
    refreshToolbar();
    refreshStatus();
}

void PathField::setPath(const QString& path)
{
    m_path = path;
    setToolTip(path);
    if (hasFocus())
        setText(path);
    else
        showShortened();
}

void PathField::focusInEvent(QFocusEvent* event)
{
    setText(m_path);
    QLineEdit::focusInEvent(event);
}

void PathField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    m_path = path();
    setToolTip(m_path);
    showShortened();
}

void PathField::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    if (!hasFocus())
        showShortened();
}

void PathField::showShortened()
{
    const QMargins margins = textMargins();
    // The frame and the text's own inset, as the style draws them.
    const int room = contentsRect().width() - margins.left() - margins.right() - 8;
    m_shown = fontMetrics().elidedText(m_path, Qt::ElideMiddle, std::max(room, 0));
    setText(m_shown);
    setCursorPosition(0);
}

SortHeader* FileListView::header(FileSort key) const
{
    for (auto* each : m_headers)
        if (each->key() == key)
            return each;
    return nullptr;
}

void FileListView::askPattern()
{
    if (const auto pattern = Prompts::text("Select matching files", "A pattern with * and ?, for example *.log or Screenshot*",
                                           "Select", ""))
        m_model->selectMatching(*pattern);
}

void FileListView::refreshToolbar()
{
    m_back->setEnabled(!m_model->history->empty());
}

void FileListView::refreshStatus()
{
    m_status->setText(qt(VisibleText::of(m_model->status.get())));
    Theme::textColour(m_status, m_model->statusIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
}

void FileListView::refreshRows()
{
    m_items->reset();
    m_table->scrollToAnchor();
}

} // namespace ostrel::app
