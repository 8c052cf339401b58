#include "Ostrel/Tunnels/TunnelsDialog.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"

#include "OstrelAppCore/Terminal/Tunnels.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

// "Running" or "Stopped" on a capsule of its colour at 15 %.
class Badge : public QWidget {
public:
    Badge(const QString& text, ThemeRole role) : m_text(text), m_role(role)
    {
        QFont font = this->font();
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        setFont(font);
        setFixedSize(fontMetrics().horizontalAdvance(m_text) + 16, fontMetrics().height() + 6);
        setObjectName(text);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Theme::color(m_role);
        fill.setAlphaF(0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
        painter.setPen(Theme::color(m_role));
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
    ThemeRole m_role;
};

QFont mono12()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(12);
    return font;
}

void clearRows(QWidget* list)
{
    auto* layout = list->layout();
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

} // namespace

TunnelsDialog::TunnelsDialog(std::shared_ptr<TunnelsModel> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_closeAction(std::move(close))
{
    setFixedWidth(620);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(12);

    m_title = new ThemedLabel(QString(), 17, Weight::Semibold, ThemeRole::Text);
    m_title->setTextFormat(Qt::PlainText);
    stack->addWidget(m_title);
    stack->addWidget(app::noteLabel("Local: a port on this computer reaches a host behind the server.  Remote: a port on "
                                    "the server reaches this computer's network.  Dynamic: a SOCKS proxy on this "
                                    "computer through the server.  While a local or dynamic forward runs, other "
                                    "accounts on this computer can use its port too, and through a SOCKS proxy reach "
                                    "whatever your server login can.",
                                    12, ThemeRole::Muted));

    m_running = new QWidget;
    auto* running = new QVBoxLayout(m_running);
    running->setContentsMargins(0, 4, 0, 4);
    running->setSpacing(6);
    stack->addWidget(m_running);

    m_saved = new QWidget;
    m_saved->setObjectName("savedTunnels");
    auto* saved = new QVBoxLayout(m_saved);
    saved->setContentsMargins(0, 0, 0, 0);
    saved->setSpacing(6);
    stack->addWidget(m_saved);

    auto* form = new QHBoxLayout;
    form->setSpacing(10);
    m_kind = new Choice(bind(m_model->kind),
                        ChoiceItems<std::string>{{"Local", "local"}, {"Remote", "remote"}, {"Dynamic", "dynamic"}});
    m_kind->setFixedWidth(130);
    const auto submit = [this] {
        if (m_start->isEnabled())
            m_model->startTunnel();
    };
    m_listen = new PlainField("8080", submit);
    m_listen->setFixedWidth(120);
    m_listen->onTextChanged([this](const QString& text) { m_model->listenPort.set(text.toStdString()); });
    m_target = new PlainField("localhost:80", submit);
    m_target->onTextChanged([this](const QString& text) { m_model->target.set(text.toStdString()); });
    form->addWidget(new Labeled("Type", m_kind), 0, Qt::AlignTop);
    form->addWidget(new Labeled("Listen port", m_listen), 0, Qt::AlignTop);
    m_targetRow = new Labeled("Target host:port", m_target);
    m_targetRow->setGraphicsEffect(new QGraphicsOpacityEffect(m_targetRow));
    form->addWidget(m_targetRow, 1, Qt::AlignTop);
    stack->addLayout(form);

    m_keep = new QCheckBox("Start this tunnel every time I connect to this client");
    QFont small = m_keep->font();
    small.setPixelSize(12);
    m_keep->setFont(small);
    connect(m_keep, &QCheckBox::toggled, this, [this](bool on) { m_model->keep.set(on); });
    stack->addWidget(m_keep);

    m_note = app::noteLabel(QString(), 12, ThemeRole::Muted);
    m_note->setTextFormat(Qt::PlainText);
    stack->addWidget(m_note);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->addStretch(1);
    m_close = new StyledButton("Close", QuietButtonStyle());
    m_close->setFixedWidth(110);
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, [this] { closeSheet(); });
    m_start = new StyledButton("Start tunnel", PrimaryButtonStyle());
    m_start->setFixedWidth(150);
    m_start->setDefault(true);
    connect(m_start, &QPushButton::clicked, this, [this] { m_model->startTunnel(); });
    buttons->addWidget(m_close);
    buttons->addWidget(m_start);
    stack->addLayout(buttons);

    m_listen->setText(q(m_model->listenPort.get()));
    m_target->setText(q(m_model->target.get()));
    m_keep->setChecked(m_model->keep.get());

    m_watch.on(m_model->active, [this] { refreshRunning(); });
    m_watch.on(m_model->saved, [this] { refreshSaved(); });
    for (auto* field : {&m_model->note, &m_model->kind, &m_model->clientName})
        m_watch.on(*field, [this] { refreshForm(); });
    m_watch.on(m_model->noteIsError, [this] { refreshForm(); });
    m_watch.on(m_model->connected, [this] { refreshForm(); });
    m_watch.on(m_model->keep, [this] { m_keep->setChecked(m_model->keep.get()); });
    refreshRunning();
    refreshSaved();
    refreshForm();
}

QList<QWidget*> TunnelsDialog::runningRows() const
{
    QList<QWidget*> out;
    for (int i = 0; i < m_running->layout()->count(); ++i)
        if (auto* widget = m_running->layout()->itemAt(i)->widget(); widget && widget->objectName() == "running")
            out << widget;
    return out;
}

QList<QWidget*> TunnelsDialog::savedRows() const
{
    QList<QWidget*> out;
    for (int i = 0; i < m_saved->layout()->count(); ++i)
        if (auto* widget = m_saved->layout()->itemAt(i)->widget(); widget && widget->objectName() == "saved")
            out << widget;
    return out;
}

void TunnelsDialog::refreshRunning()
{
    clearRows(m_running);
    const auto& active = m_model->active.get();
    if (active.empty())
        m_running->layout()->addWidget(
            new ThemedLabel("No tunnels are running on this client.", 12, Weight::Regular, ThemeRole::Muted));
    for (const auto& info : active) {
        auto* row = new QWidget;
        row->setObjectName("running");
        auto* items = new QHBoxLayout(row);
        items->setContentsMargins(0, 0, 0, 0);
        items->setSpacing(10);
        items->addWidget(info.isActive ? new Badge("Running", ThemeRole::Accent) : new Badge("Stopped", ThemeRole::Danger));
        auto* line = new ThemedLabel(q(TunnelsModel::line(info)), 12, Weight::Regular, ThemeRole::Text);
        line->setFont(mono12());
        line->setTextFormat(Qt::PlainText);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->setObjectName("line");
        items->addWidget(line, 1);
        auto* stop = new TextButton("Stop", 12, ThemeRole::Danger);
        stop->setAccessibleName(q("Stop tunnel " + info.spec.description()));
        connect(stop, &QPushButton::clicked, this, [this, id = info.id] { m_model->stop(id); });
        items->addWidget(stop);
        m_running->layout()->addWidget(row);
    }
}

void TunnelsDialog::refreshSaved()
{
    clearRows(m_saved);
    const auto saved = m_model->saved.get();
    m_saved->setVisible(!saved.empty());
    // Each heading stands over the tunnels it is true of: an imported forward the person left
    // off is saved but never starts by itself.
    for (const bool starts : {true, false}) {
        const auto first = std::find_if(saved.begin(), saved.end(), [&](const auto& each) { return each.autoStart == starts; });
        if (first == saved.end())
            continue;
        auto* heading = new ThemedLabel(starts ? startsHeading : switchedOffHeading, 11, Weight::Semibold, ThemeRole::Faint);
        heading->setObjectName("heading");
        m_saved->layout()->addWidget(heading);
        for (auto tunnel = first; tunnel != saved.end(); ++tunnel)
            if (tunnel->autoStart == starts)
                m_saved->layout()->addWidget(savedRow(*tunnel));
    }
}

QWidget* TunnelsDialog::savedRow(const data::TunnelSpec& tunnel)
{
    auto* row = new QWidget;
    row->setObjectName("saved");
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(0, 0, 0, 0);
    const auto description = core::Tunnels::forward(tunnel).description();
    auto* text = new ThemedLabel(q(description), 12, Weight::Regular, ThemeRole::Text);
    text->setFont(mono12());
    text->setTextFormat(Qt::PlainText);
    text->setObjectName("line");
    items->addWidget(text, 1);
    auto* remove = new TextButton("Remove", 12, ThemeRole::Muted);
    remove->setAccessibleName(q("Remove saved tunnel " + description));
    connect(remove, &QPushButton::clicked, this, [this, tunnel] { m_model->forget(tunnel); });
    items->addWidget(remove);
    return row;
}

void TunnelsDialog::refreshForm()
{
    m_title->setText(q("Tunnels on " + m_model->clientName.get()));
    m_kind->refresh();
    const bool dynamic = m_model->kind.get() == "dynamic";
    m_targetRow->setEnabled(!dynamic);
    static_cast<QGraphicsOpacityEffect*>(m_targetRow->graphicsEffect())->setOpacity(dynamic ? 0.5 : 1.0);
    m_note->setVisible(!m_model->note->empty());
    m_note->setText(q(m_model->note.get()));
    m_note->setColor(m_model->noteIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
    m_start->setEnabled(m_model->connected.get());
}

void TunnelsDialog::closeSheet()
{
    m_model->stopRefresh();
    if (m_closeAction)
        m_closeAction();
}

void TunnelsDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        closeSheet();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TunnelsDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_model->start();
}

void TunnelsDialog::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_model->stopRefresh();
}

void TunnelsDialog::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::panel());
}

} // namespace ostrel::app
