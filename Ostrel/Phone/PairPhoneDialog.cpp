#include "Ostrel/Phone/PairPhoneDialog.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/DialogKeys.h"

#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

// The pairing number on a raised, rounded ground across the full width.
class NumberPlate : public QWidget {
public:
    NumberPlate(const QString& sas, QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 14, 0, 14);
        auto* number = new ThemedLabel(sas, 34, Weight::Semibold, ThemeRole::Text, this);
        QFont font = number->font();
        font.setFamily("monospace");
        font.setStyleHint(QFont::Monospace);
        number->setFont(font);
        number->setAlignment(Qt::AlignCenter);
        layout->addWidget(number);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::raised());
        painter.drawRoundedRect(rect(), 8, 8);
    }
};

ThemedLabel* wrapped(const QString& text, int size, ThemeRole color, QWidget* parent)
{
    auto* label = new ThemedLabel(text, size, Weight::Regular, color, parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

} // namespace

PairPhoneDialog::PairPhoneDialog(std::weak_ptr<AppState> app, std::shared_ptr<PhoneUI> ui, QWidget* parent)
    : QWidget(parent), m_app(std::move(app)), m_ui(std::move(ui))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto redraw = [alive = std::weak_ptr<bool>(m_alive), this] {
        if (alive.lock())
            rebuild();
    };
    m_observers = {m_ui->pairing.offer.observe(redraw), m_ui->pairing.status.observe(redraw),
                   m_ui->pairing.failed.observe(redraw)};
    // The sheet going away ends the pairing session, whoever took it away.
    if (const auto root = m_app.lock())
        m_sheetObserver = root->sheet.observe([alive = std::weak_ptr<bool>(m_alive), this] {
            if (!alive.lock())
                return;
            const auto owner = m_app.lock();
            if (!owner || !owner->sheet.get())
                m_ui->pairing.close();
        });
    rebuild();
}

PairPhoneDialog::~PairPhoneDialog()
{
    *m_alive = false;
    m_ui->pairing.offer.removeObserver(m_observers[0]);
    m_ui->pairing.status.removeObserver(m_observers[1]);
    m_ui->pairing.failed.removeObserver(m_observers[2]);
    if (const auto root = m_app.lock(); root && m_sheetObserver)
        root->sheet.removeObserver(*m_sheetObserver);
    // The sheet went away: the pairing session ends unless another sheet took its place.
    const auto app = m_app.lock();
    if (!app || !app->sheet.get())
        m_ui->pairing.close();
}

QString PairPhoneDialog::wants(const std::string& phoneName, const std::string& phoneInfo)
{
    QString text = "Phone " + views::q(phoneName);
    if (phoneInfo.find_first_not_of(" \t") != std::string::npos)
        text += " (" + views::q(phoneInfo) + ")";
    return text + " wants to control this computer.";
}

QString PairPhoneDialog::steps(const std::string& computerName)
{
    return "1. Open Ostrel on your phone, signed in to the same account.\n2. Choose Pair with a PC and pick this "
           "computer: "
           + views::q(computerName) + ".\n"
           + "3. Here, check that the number on the phone matches, then choose Allow.";
}

void PairPhoneDialog::rebuild()
{
    if (m_frame) {
        m_frame->hide();
        m_frame->deleteLater();
    }
    PairingModel& pairing = m_ui->pairing;
    const std::weak_ptr<PhoneUI> weakUi = m_ui;
    QList<QWidget*> buttons;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    QString title, status;
    bool isError = false;

    if (const auto& offer = pairing.offer.get()) {
        title = "Pair a phone?";
        column->addWidget(wrapped(wants(offer->phoneName, offer->phoneInfo), 13, ThemeRole::Text, content));
        column->addWidget(wrapped("Does it show this number?", 12, ThemeRole::Muted, content));
        column->addWidget(new NumberPlate(views::q(offer->sas), content));
        column->addWidget(wrapped("Allow only if the number matches and the phone is yours. It will be able to "
                                  "answer the questions AI tools ask here.",
                                  12, ThemeRole::Muted, content));
        auto* cancel = new StyledButton("Cancel", CompactQuietStyle(Danger::No));
        auto* allow = new StyledButton("Allow", CompactPrimaryStyle());
        allow->setDefault(true);
        QObject::connect(cancel, &QPushButton::clicked, [weakUi] {
            if (const auto ui = weakUi.lock())
                ui->pairing.answer(false);
        });
        QObject::connect(allow, &QPushButton::clicked, [weakUi] {
            if (const auto ui = weakUi.lock())
                ui->pairing.answer(true);
        });
        // Allow takes no click or key until the request has been on screen a moment.
        if (const auto wait = pairing.untilAllowed(); wait > std::chrono::milliseconds::zero()) {
            allow->setEnabled(false);
            QTimer::singleShot(wait + std::chrono::milliseconds(20), Qt::PreciseTimer, allow,
                               [allow] { allow->setEnabled(true); });
        }
        buttons = {cancel, allow};
    } else {
        title = "Pair a phone";
        status = views::q(pairing.status.get());
        isError = pairing.failed.get();
        column->addWidget(wrapped(steps(PhoneFeature::macName()), 12, ThemeRole::Muted, content));
        auto* close = new StyledButton("Close", CompactPrimaryStyle());
        close->setDefault(true);
        QObject::connect(close, &QPushButton::clicked, [weakUi, app = m_app] {
            if (const auto ui = weakUi.lock())
                ui->pairing.close();
            if (const auto self = app.lock())
                self->sheet.set(std::nullopt);
        });
        buttons = {close};
    }
    auto* frame = new DialogFrame(title, Width, status, isError, content, buttons, this);
    // Escape is the request's Cancel, and closes the waiting sheet.
    DialogKeys::install(*frame, {{}, [first = buttons.first()] {
                                     if (auto* button = dynamic_cast<QPushButton*>(first))
                                         button->click();
                                 }});
    layout()->addWidget(frame);
    // A child added to a widget already on screen stays hidden until shown.
    frame->show();
    m_frame = frame;
}

} // namespace ostrel::app
