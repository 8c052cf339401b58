#include "Ostrel/Import/ImportDialog.h"

#include "Ostrel/Import/ImportDialogModel.h"
#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using views::q;

ThemedLabel* wrapped(const QString& text, int size, ThemeRole color, int indent = 0)
{
    auto* label = new ThemedLabel(text, size, Weight::Regular, color);
    label->setWordWrap(true);
    label->setContentsMargins(indent, 0, 0, 0);
    return label;
}

QCheckBox* checkbox(const QString& text, int size, bool checked)
{
    auto* box = new QCheckBox(text);
    QFont font = box->font();
    font.setPixelSize(size);
    box->setFont(font);
    box->setChecked(checked);
    box->setAccessibleName(text);
    return box;
}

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

} // namespace

ImportDialog::ImportDialog(std::shared_ptr<ImportDialogModel> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_close(std::move(close))
{
    setObjectName(QStringLiteral("importClients"));
    setFixedWidth(640);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(22, 22, 22, 22);
    m_layout->setSpacing(0);
    const auto changed = [this, alive = QPointer<QWidget>(this)] {
        if (!alive || m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(this, [this] { m_queued = false; rebuild(); }, Qt::QueuedConnection);
    };
    auto& m = *m_model;
    m_observers = {m.candidates.observe(changed), m.ticked.observe(changed), m.notes.observe(changed),
                   m.hostKeys.observe(changed), m.tickedKeys.observe(changed), m.showKeys.observe(changed),
                   m.status.observe(changed), m.statusIsError.observe(changed), m.finished.observe(changed),
                   m.tickedForwards.observe(changed)};
    rebuild();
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
}

void ImportDialog::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

void ImportDialog::rebuild()
{
    const int scrolled = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    views::clear(m_layout);
    auto& m = *m_model;
    auto* title = new ThemedLabel(QStringLiteral("Import clients"), 17, Weight::Semibold, ThemeRole::Text);
    title->setContentsMargins(0, 0, 0, 10);
    m_layout->addWidget(title);
    m_layout->addWidget(wrapped(q(m.intro()), 13, ThemeRole::Muted));
    for (const auto& note : *m.notes) {
        auto* line = wrapped(q(VisibleText::of(note)), 13, ThemeRole::Danger);
        line->setContentsMargins(0, 4, 0, 0);
        m_layout->addWidget(line);
    }

    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setMaximumHeight(380);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(clientRows());
    m_scroll->setEnabled(!*m.finished);
    m_scroll->setAccessibleName(QStringLiteral("Found clients"));
    m_layout->addWidget(m_scroll);
    m_scroll->verticalScrollBar()->setValue(scrolled);

    if (!m.status->empty()) {
        auto* status = wrapped(q(*m.status), 12, *m.statusIsError ? ThemeRole::Danger : ThemeRole::Muted);
        status->setObjectName(QStringLiteral("status"));
        status->setTextInteractionFlags(Qt::TextSelectableByMouse);
        status->setContentsMargins(0, 6, 0, 0);
        m_layout->addWidget(status);
    }
    m_layout->addWidget(buttons());
}

QWidget* ImportDialog::clientRows()
{
    auto& m = *m_model;
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 10, 6, 10);
    column->setSpacing(8);
    for (const auto& row : *m.candidates) {
        auto* item = new QWidget;
        auto* parts = new QVBoxLayout(item);
        parts->setContentsMargins(0, 0, 0, 0);
        parts->setSpacing(2);
        // Texts from another program's file are drawn, never obeyed: marks that reorder text
        // show as stand-ins.
        auto* box = checkbox(q(VisibleText::of(row.label())), 13, m.ticked->contains(row.id));
        box->setEnabled(!row.refusal);
        QStringList warnings;
        for (const auto& warning : row.client.warnings)
            warnings << q(VisibleText::of(warning));
        box->setToolTip(views::plainToolTip(warnings.join(QLatin1Char('\n'))));
        connect(box, &QCheckBox::toggled, this, [this, id = row.id](bool on) { m_model->setTicked(id, on); });
        parts->addWidget(box);
        if (row.refusal)
            parts->addWidget(wrapped(q("Not offered: " + *row.refusal), 11, ThemeRole::Danger, 20));
        // Everything the client brings besides its address is shown under it.
        for (size_t index = 0; index < row.client.forwards.size(); ++index) {
            const auto& forward = row.client.forwards[index];
            const bool on = m.tickedForwards->contains({row.id, index});
            auto* start = checkbox(q(VisibleText::of(core::ClientImport::forwardText(forward) + ": start with every connection")),
                                   12, on);
            connect(start, &QCheckBox::toggled, this,
                    [this, id = row.id, index](bool now) { m_model->setForwardTicked(id, index, now); });
            auto* indented = new QHBoxLayout;
            indented->setContentsMargins(20, 0, 0, 0);
            indented->addWidget(start);
            parts->addLayout(indented);
            if (!on)
                parts->addWidget(wrapped(QStringLiteral("Saved switched off, listening on 127.0.0.1 only."), 11,
                                         ThemeRole::Muted, 40));
            else if (const auto reach = core::ClientImport::whoCanReach(forward))
                parts->addWidget(wrapped(q(VisibleText::of(*reach)), 11, ThemeRole::Danger, 40));
        }
        for (const auto& file : row.client.identityFiles)
            parts->addWidget(wrapped(q(VisibleText::of(core::ClientImport::keyFileText(file))), 11, ThemeRole::Muted, 20));
        for (const auto& warning : row.client.warnings)
            parts->addWidget(wrapped(q(VisibleText::of(warning)), 11, ThemeRole::Muted, 20));
        column->addWidget(item);
    }
    if (!m.hostKeys->empty())
        column->addWidget(keySection());
    column->addStretch(1);
    return list;
}

QWidget* ImportDialog::keySection()
{
    auto& m = *m_model;
    const auto fresh = m.newKeys();
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(8);
    column->addWidget(new Rule(Qt::Horizontal));

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* toggle = plain(q(*m.showKeys ? "\u25BE  " : "\u25B8  ") + q(m.keysHeader()), 13, ThemeRole::Text);
    toggle->setObjectName(QStringLiteral("keysHeader"));
    toggle->setToolTip(QStringLiteral("From ~/.ssh/known_hosts. Importing a key means Ostrel connects to that host "
                                      "without asking about it."));
    connect(toggle, &QPushButton::clicked, this, [this] { m_model->showKeys.set(!*m_model->showKeys); });
    header->addWidget(toggle);
    header->addStretch(1);
    if (*m.showKeys && !fresh.empty()) {
        auto* all = plain(QStringLiteral("Tick all"), 12, ThemeRole::Accent);
        connect(all, &QPushButton::clicked, this, [this] { m_model->tickAllKeys(true); });
        auto* none = plain(QStringLiteral("None"), 12, ThemeRole::Accent);
        connect(none, &QPushButton::clicked, this, [this] { m_model->tickAllKeys(false); });
        header->addWidget(all);
        header->addWidget(none);
    }
    column->addLayout(header);
    if (!*m.showKeys)
        return section;
    if (const auto line = m.trustedLine())
        column->addWidget(wrapped(q(*line), 11, ThemeRole::Muted));
    for (const auto& key : fresh) {
        auto* item = new QWidget;
        auto* parts = new QVBoxLayout(item);
        parts->setContentsMargins(0, 0, 0, 0);
        parts->setSpacing(2);
        auto* box = checkbox(q(VisibleText::of(key.address() + "    " + key.keyType)), 13, m.tickedKeys->contains(key.id()));
        connect(box, &QCheckBox::toggled, this, [this, id = key.id()](bool on) { m_model->setKeyTicked(id, on); });
        parts->addWidget(box);
        auto* fingerprint = wrapped(q("SHA256:" + key.fingerprint), 11, ThemeRole::Muted, 20);
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(11);
        fingerprint->setFont(mono);
        fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
        parts->addWidget(fingerprint);
        if (const auto* differs = std::get_if<core::KnownHostCandidate::Differs>(&key.state)) {
            const std::string text = differs->previousType.empty()
                ? "Ostrel trusts a different key for this host (SHA256:" + differs->previous
                    + "). Tick this only if you know why it changed."
                : "Ostrel already trusts this host under another key type (" + differs->previousType + ", SHA256:"
                    + differs->previous + "). Tick this only if you know why the server has a second key.";
            parts->addWidget(wrapped(q(text), 11, ThemeRole::Danger, 20));
        }
        column->addWidget(item);
    }
    return section;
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
    add->setEnabled(!*m.finished);
    connect(add, &QPushButton::clicked, this, [this] { m_model->addPuttyExport(); });
    items->addWidget(add, 0, Qt::AlignVCenter);
    items->addStretch(1);
    if (*m.finished) {
        auto* close = new StyledButton(QStringLiteral("Close"), PrimaryButtonStyle());
        close->setFixedWidth(120);
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, [this] { if (m_close) m_close(); });
        items->addWidget(close, 0, Qt::AlignVCenter);
        return row;
    }
    auto* cancel = new StyledButton(QStringLiteral("Cancel"), QuietButtonStyle());
    cancel->setFixedWidth(110);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { if (m_close) m_close(); });
    auto* import = new StyledButton(QStringLiteral("Import"), PrimaryButtonStyle());
    import->setFixedWidth(120);
    import->setDefault(true);
    import->setEnabled(m.canImport());
    connect(import, &QPushButton::clicked, this, [this] {
        if (m_model->run() && m_close)
            m_close();
    });
    items->addWidget(cancel, 0, Qt::AlignVCenter);
    items->addWidget(import, 0, Qt::AlignVCenter);
    return row;
}

} // namespace ostrel::app
