#include "Ostrel/Import/ImportDialog.h"

#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/Import/ImportDialogModel.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include <QAbstractListModel>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QListView>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace ostrel::app {

using views::q;

namespace importlines {

// One line of a list: a row with its tick, or a line under it. Texts from another program's
// file are drawn, never obeyed: control characters and marks that reorder text show as
// stand-ins.
struct Line {
    enum class Tick : uint8_t { None, Client, Forward, Key };
    QString text;
    int indent = 0;
    int size = 13;
    ThemeRole color = ThemeRole::Text;
    Tick tick = Tick::None;
    bool enabled = true;
    int64_t row = 0;
    size_t forward = 0;
    std::string key;
    // A forward's state line, whose text follows its tick.
    std::optional<sessions::PortForwardSpec> forwardState;
    bool monospace = false;
};

constexpr int IndentRole = Qt::UserRole + 1;

} // namespace importlines

namespace {

using importlines::IndentRole;
using importlines::Line;

// Indents a line and sizes it to its wrapped text at the list's width.
class LineDelegate : public QStyledItemDelegate {
public:
    explicit LineDelegate(QListView* view) : QStyledItemDelegate(view), m_view(view) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem indented = option;
        indented.rect.adjust(index.data(IndentRole).toInt(), 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const bool checkable = index.flags() & Qt::ItemIsUserCheckable;
        const int width = std::max(80, m_view->viewport()->width() - index.data(IndentRole).toInt() - (checkable ? 30 : 8));
        const QRect text = QFontMetrics(item.font).boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, item.text);
        return {m_view->viewport()->width(), text.height() + 6};
    }

private:
    QListView* m_view;
};

QPushButton* plain(const QString& text, int size, ThemeRole color)
{
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QFont font = button->font();
    font.setPixelSize(size);
    button->setFont(font);
    button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1;padding:0;text-align:left;}")
                              .arg(Theme::color(color).name()));
    return button;
}

ThemedLabel* wrapped(const QString& text, int size, ThemeRole color)
{
    auto* label = new ThemedLabel(text, size, Weight::Regular, color);
    label->setWordWrap(true);
    return label;
}

QListView* listView(const QString& name)
{
    auto* view = new QListView;
    view->setObjectName(name);
    view->setAccessibleName(name);
    view->setFrameShape(QFrame::NoFrame);
    view->setWordWrap(true);
    view->setUniformItemSizes(false);
    view->setResizeMode(QListView::Adjust);
    // Thousands of rows are laid out a batch at a time, so the window answers meanwhile.
    view->setLayoutMode(QListView::Batched);
    view->setBatchSize(200);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setItemDelegate(new LineDelegate(view));
    return view;
}

} // namespace

// The lines of one list, made from the dialog model's rows; ticks are read from the model as
// they are drawn, so a tick redraws without remaking the lines.
class ImportLines : public QAbstractListModel {
    using Line = importlines::Line;

public:
    ImportLines(ImportDialogModel& model, std::function<std::vector<Line>()> make, QObject* parent)
        : QAbstractListModel(parent), m_model(model), m_make(std::move(make))
    {
    }

    void remake()
    {
        beginResetModel();
        m_lines = m_make();
        endResetModel();
    }
    void ticksChanged()
    {
        if (!m_lines.empty())
            emit dataChanged(index(0), index(static_cast<int>(m_lines.size()) - 1));
    }

    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        const Line& line = m_lines[static_cast<size_t>(index.row())];
        Qt::ItemFlags flags = line.enabled ? Qt::ItemIsEnabled : Qt::NoItemFlags;
        if (line.tick != Line::Tick::None && line.enabled)
            flags |= Qt::ItemIsUserCheckable;
        return flags;
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || static_cast<size_t>(index.row()) >= m_lines.size())
            return {};
        const Line& line = m_lines[static_cast<size_t>(index.row())];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return text(line);
        case Qt::ToolTipRole: return text(line);
        case Qt::CheckStateRole:
            if (line.tick == Line::Tick::None)
                return {};
            return ticked(line) ? Qt::Checked : Qt::Unchecked;
        case Qt::ForegroundRole: return Theme::color(color(line));
        case Qt::FontRole: {
            QFont font;
            if (line.monospace) {
                font = QFont(QStringLiteral("monospace"));
                font.setStyleHint(QFont::Monospace);
            }
            font.setPixelSize(line.size);
            return font;
        }
        case IndentRole: return line.indent;
        default: return {};
        }
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (role != Qt::CheckStateRole || !index.isValid())
            return false;
        const Line& line = m_lines[static_cast<size_t>(index.row())];
        const bool on = value.toInt() == Qt::Checked;
        switch (line.tick) {
        case Line::Tick::Client: m_model.setTicked(line.row, on); break;
        case Line::Tick::Forward: m_model.setForwardTicked(line.row, line.forward, on); break;
        case Line::Tick::Key: m_model.setKeyTicked(line.key, on); break;
        case Line::Tick::None: return false;
        }
        return true;
    }

private:
    bool ticked(const Line& line) const
    {
        switch (line.tick) {
        case Line::Tick::Client: return m_model.ticked->contains(line.row);
        case Line::Tick::Forward: return m_model.tickedForwards->contains({line.row, line.forward});
        case Line::Tick::Key: return m_model.tickedKeys->contains(line.key);
        case Line::Tick::None: return false;
        }
        return false;
    }
    bool forwardOn(const Line& line) const { return m_model.tickedForwards->contains({line.row, line.forward}); }

    QString text(const Line& line) const
    {
        if (!line.forwardState)
            return line.text;
        if (!forwardOn(line))
            return QStringLiteral("Saved switched off, listening on 127.0.0.1 only.");
        if (const auto reach = core::ClientImport::whoCanReach(*line.forwardState))
            return q(VisibleText::of(*reach));
        return QStringLiteral("Starts with every connection.");
    }
    ThemeRole color(const Line& line) const
    {
        if (line.forwardState && forwardOn(line) && core::ClientImport::whoCanReach(*line.forwardState))
            return ThemeRole::Danger;
        return line.color;
    }

    ImportDialogModel& m_model;
    std::function<std::vector<Line>()> m_make;
    std::vector<Line> m_lines;
};

namespace {

std::vector<Line> clientLines(const ImportDialogModel& m)
{
    std::vector<Line> lines;
    lines.reserve(m.candidates->size() * 2);
    for (const auto& row : *m.candidates) {
        Line head;
        head.text = q(VisibleText::of(row.label()));
        head.tick = Line::Tick::Client;
        head.row = row.id;
        head.enabled = !row.refusal;
        lines.push_back(std::move(head));
        const auto under = [&](const std::string& text, ThemeRole color, int indent = 20) {
            Line line;
            line.text = q(VisibleText::of(text));
            line.indent = indent;
            line.size = 11;
            line.color = color;
            line.row = row.id;
            lines.push_back(std::move(line));
        };
        if (row.refusal)
            under("Not offered: " + *row.refusal, ThemeRole::Danger);
        // Everything the client brings besides its address is shown under it.
        for (size_t index = 0; index < row.client.forwards.size(); ++index) {
            const auto& forward = row.client.forwards[index];
            Line start;
            start.text = q(VisibleText::of(core::ClientImport::forwardText(forward) + ": start with every connection"));
            start.indent = 20;
            start.size = 12;
            start.tick = Line::Tick::Forward;
            start.row = row.id;
            start.forward = index;
            start.enabled = !row.refusal;
            lines.push_back(std::move(start));
            Line state;
            state.indent = 44;
            state.size = 11;
            state.color = ThemeRole::Muted;
            state.row = row.id;
            state.forward = index;
            state.forwardState = forward;
            lines.push_back(std::move(state));
        }
        for (const auto& file : row.client.identityFiles)
            under(core::ClientImport::keyFileText(file), ThemeRole::Muted);
        for (const auto& warning : row.client.warnings)
            under(warning, ThemeRole::Muted);
    }
    return lines;
}

std::vector<Line> keyLines(const ImportDialogModel& m)
{
    std::vector<Line> lines;
    for (const auto& key : m.newKeys()) {
        Line head;
        head.text = q(VisibleText::of(key.address() + "    " + key.keyType));
        head.tick = Line::Tick::Key;
        head.key = key.id();
        lines.push_back(std::move(head));
        Line fingerprint;
        fingerprint.text = q("SHA256:" + key.fingerprint);
        fingerprint.indent = 20;
        fingerprint.size = 11;
        fingerprint.color = ThemeRole::Muted;
        fingerprint.monospace = true;
        lines.push_back(std::move(fingerprint));
        if (const auto* differs = std::get_if<core::KnownHostCandidate::Differs>(&key.state)) {
            Line warning;
            warning.text = q(differs->previousType.empty()
                                 ? "Ostrel trusts a different key for this host (SHA256:" + differs->previous
                                       + "). Tick this only if you know why it changed."
                                 : "Ostrel already trusts this host under another key type (" + differs->previousType
                                       + ", SHA256:" + differs->previous
                                       + "). Tick this only if you know why the server has a second key.");
            warning.indent = 20;
            warning.size = 11;
            warning.color = ThemeRole::Danger;
            lines.push_back(std::move(warning));
        }
    }
    return lines;
}

} // namespace

ImportDialog::ImportDialog(std::shared_ptr<ImportDialogModel> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_close(std::move(close))
{
    setObjectName(QStringLiteral("importClients"));
    setFixedWidth(640);
    auto& m = *m_model;
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(22, 22, 22, 22);
    m_layout->setSpacing(0);
    auto* title = new ThemedLabel(QStringLiteral("Import clients"), 17, Weight::Semibold, ThemeRole::Text);
    title->setContentsMargins(0, 0, 0, 10);
    m_layout->addWidget(title);
    m_intro = wrapped(QString(), 13, ThemeRole::Muted);
    m_layout->addWidget(m_intro);
    m_notes = new QWidget;
    m_notes->setLayout(new QVBoxLayout);
    m_notes->layout()->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_notes);

    m_clients = listView(QStringLiteral("Found clients"));
    m_clients->setMinimumHeight(120);
    m_clients->setMaximumHeight(300);
    m_clientLines = new ImportLines(m, [this] { return clientLines(*m_model); }, this);
    m_clients->setModel(m_clientLines);
    m_layout->addSpacing(10);
    m_layout->addWidget(m_clients, 1);

    m_keysSection = new QWidget;
    auto* keys = new QVBoxLayout(m_keysSection);
    keys->setContentsMargins(0, 6, 0, 0);
    keys->setSpacing(6);
    keys->addWidget(new Rule(Qt::Horizontal));
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    m_keysHeader = plain(QString(), 13, ThemeRole::Text);
    m_keysHeader->setObjectName(QStringLiteral("keysHeader"));
    m_keysHeader->setToolTip(QStringLiteral("From ~/.ssh/known_hosts. Importing a key means Ostrel connects to that host "
                                            "without asking about it."));
    connect(m_keysHeader, &QPushButton::clicked, this, [this] { m_model->showKeys.set(!*m_model->showKeys); });
    header->addWidget(m_keysHeader);
    header->addStretch(1);
    m_tickAll = plain(QStringLiteral("Tick all"), 12, ThemeRole::Accent);
    connect(m_tickAll, &QPushButton::clicked, this, [this] { m_model->tickAllKeys(true); });
    m_tickNone = plain(QStringLiteral("None"), 12, ThemeRole::Accent);
    connect(m_tickNone, &QPushButton::clicked, this, [this] { m_model->tickAllKeys(false); });
    header->addWidget(m_tickAll);
    header->addWidget(m_tickNone);
    keys->addLayout(header);
    m_trustedLine = wrapped(QString(), 11, ThemeRole::Muted);
    keys->addWidget(m_trustedLine);
    m_keys = listView(QStringLiteral("Host keys"));
    m_keys->setMaximumHeight(200);
    m_keyLines = new ImportLines(m, [this] { return keyLines(*m_model); }, this);
    m_keys->setModel(m_keyLines);
    keys->addWidget(m_keys);
    m_layout->addWidget(m_keysSection);

    m_status = wrapped(QString(), 12, ThemeRole::Muted);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setContentsMargins(0, 6, 0, 0);
    m_layout->addWidget(m_status);

    const auto changed = [this, alive = QPointer<QWidget>(this)] {
        if (!alive || m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(this, [this] { m_queued = false; refresh(); }, Qt::QueuedConnection);
    };
    const auto rows = [this, changed] { m_resetClients = true; changed(); };
    const auto keyRows = [this, changed] { m_resetKeys = true; changed(); };
    const auto notes = [this, changed] { m_notesChanged = true; changed(); };
    m_observers = {m.candidates.observe(rows), m.ticked.observe(changed), m.notes.observe(notes),
                   m.hostKeys.observe(keyRows), m.tickedKeys.observe(changed), m.showKeys.observe(changed),
                   m.status.observe(changed), m.statusIsError.observe(changed), m.finished.observe(changed),
                   m.tickedForwards.observe(changed), m.working.observe(changed)};
    m.closed = [this, alive = QPointer<QWidget>(this)] {
        if (alive && m_close)
            m_close();
    };
    refresh();
}

ImportDialog::~ImportDialog()
{
    auto& m = *m_model;
    m.candidates.removeObserver(m_observers[0]);
    m.ticked.removeObserver(m_observers[1]);
    m.notes.removeObserver(m_observers[2]);
    m.hostKeys.removeObserver(m_observers[3]);
    m.tickedKeys.removeObserver(m_observers[4]);
    m.showKeys.removeObserver(m_observers[5]);
    m.status.removeObserver(m_observers[6]);
    m.statusIsError.removeObserver(m_observers[7]);
    m.finished.removeObserver(m_observers[8]);
    m.tickedForwards.removeObserver(m_observers[9]);
    m.working.removeObserver(m_observers[10]);
    m.closed = nullptr;
}

void ImportDialog::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

void ImportDialog::rebuildNotes()
{
    views::clear(m_notes->layout());
    for (const auto& note : *m_model->notes) {
        auto* line = wrapped(q(VisibleText::of(note)), 13, ThemeRole::Danger);
        line->setContentsMargins(0, 4, 0, 0);
        m_notes->layout()->addWidget(line);
    }
}

void ImportDialog::refresh()
{
    auto& m = *m_model;
    m_intro->setText(q(*m.working && m.candidates->empty() ? std::string() : m.intro()));
    m_intro->setVisible(!m_intro->text().isEmpty());
    if (m_notesChanged) {
        m_notesChanged = false;
        rebuildNotes();
    }
    if (m_resetClients) {
        m_resetClients = false;
        m_clientLines->remake();
    } else {
        m_clientLines->ticksChanged();
    }
    if (m_resetKeys) {
        m_resetKeys = false;
        m_keyLines->remake();
    } else {
        m_keyLines->ticksChanged();
    }
    m_clients->setEnabled(!*m.finished && !*m.working);
    m_clients->setVisible(!m.candidates->empty());

    const bool keysShown = *m.showKeys;
    m_keysSection->setVisible(!m.hostKeys->empty());
    m_keysSection->setEnabled(!*m.finished && !*m.working);
    m_keysHeader->setText(q(keysShown ? "\u25BE  " : "\u25B8  ") + q(m.keysHeader()));
    const bool fresh = !m.newKeys().empty();
    m_tickAll->setVisible(keysShown && fresh);
    m_tickNone->setVisible(keysShown && fresh);
    const auto trusted = m.trustedLine();
    m_trustedLine->setText(trusted ? q(*trusted) : QString());
    m_trustedLine->setVisible(keysShown && trusted.has_value());
    m_keys->setVisible(keysShown && fresh);

    m_status->setText(q(*m.status));
    m_status->setColor(*m.statusIsError ? ThemeRole::Danger : ThemeRole::Muted);
    m_status->setVisible(!m.status->empty());

    // Always from a queued refresh, never inside a button's own click.
    delete m_buttons;
    m_buttons = buttons();
    m_layout->addWidget(m_buttons);
}

void ImportDialog::closeDialog()
{
    m_model->cancel();
    if (m_close)
        m_close();
}

QWidget* ImportDialog::buttons()
{
    auto& m = *m_model;
    auto* row = new QWidget;
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(0, 14, 0, 0);
    items->setSpacing(8);
    auto* add = new StyledButton(QStringLiteral("Add a PuTTY export file\u2026"), QuietButtonStyle());
    add->setFixedWidth(200);
    add->setToolTip(QStringLiteral("Bring in PuTTY sessions from a PC: a file made there with reg export"));
    add->setEnabled(!*m.finished && !*m.working);
    connect(add, &QPushButton::clicked, this, [this] { m_model->addPuttyExport(); });
    items->addWidget(add, 0, Qt::AlignVCenter);
    items->addStretch(1);
    if (*m.finished) {
        auto* close = new StyledButton(QStringLiteral("Close"), PrimaryButtonStyle());
        close->setFixedWidth(120);
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, [this] { closeDialog(); });
        items->addWidget(close, 0, Qt::AlignVCenter);
        return row;
    }
    auto* cancel = new StyledButton(QStringLiteral("Cancel"), QuietButtonStyle());
    cancel->setFixedWidth(110);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { closeDialog(); });
    auto* import = new StyledButton(QStringLiteral("Import"), PrimaryButtonStyle());
    import->setFixedWidth(120);
    import->setDefault(true);
    import->setEnabled(m.canImport() && !*m.working);
    connect(import, &QPushButton::clicked, this, [this] { m_model->run(); });
    items->addWidget(cancel, 0, Qt::AlignVCenter);
    items->addWidget(import, 0, Qt::AlignVCenter);
    return row;
}

} // namespace ostrel::app
