#include "Ostrel/UI/AlertDialog.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/App/QtMainQueue.h"
#include "OstrelTerminalView/QtMainQueue.h"
#include "Ostrel/UI/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::app {

namespace {

constexpr int FieldWidth = 280;
constexpr int FieldHeight = 24;
constexpr int StackRowHeight = 52;
constexpr int EndedFromOutside = 2;   // the dialog code when a closer ends it

std::function<std::chrono::steady_clock::time_point()>& clockSeam()
{
    static std::function<std::chrono::steady_clock::time_point()> clock;
    return clock;
}

std::chrono::steady_clock::time_point now()
{
    return clockSeam() ? clockSeam()() : std::chrono::steady_clock::now();
}

QString q(const std::string& text) { return views::q(text); }

// Someone else's words on at most OutsideLines lines of at most OutsideLineLength characters
// each, without what would make them read as something else; how many lines were left out.
std::pair<QString, int> boundedLines(const std::string& text)
{
    const QStringList lines = views::outsideText(text).split(QLatin1Char('\n'));
    QStringList kept;
    for (const QString& line : lines.mid(0, AlertDialog::OutsideLines))
        kept << views::shownName(line.toStdString(), AlertDialog::OutsideLineLength);
    return {kept.join(QLatin1Char('\n')), int(std::max<qsizetype>(0, lines.size() - AlertDialog::OutsideLines))};
}

QLineEdit* makeField(const AlertField& field, QWidget* parent)
{
    auto* edit = new QLineEdit(q(field.initial), parent);
    edit->setEchoMode(field.echo == Echo::Secure ? QLineEdit::Password : QLineEdit::Normal);
    edit->setFixedSize(FieldWidth, FieldHeight);
    return edit;
}

ButtonStyle styleFor(size_t index, const Alert& alert)
{
    if (index != 0)
        return CompactQuietStyle(Danger::No);
    ButtonStyle style = CompactPrimaryStyle();
    if (alert.firstIsDestructive == Destructive::Yes)
        style.fill = ThemeRole::Danger;   // the warning look of a destructive default button
    return style;
}

} // namespace

AlertDialog::AlertDialog(const Alert& alert, Activity activity, QWidget* parent)
    : QDialog(parent), m_titles(alert.buttons)
{
    setWindowTitle(QStringLiteral("Ostrel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);
    // Every question may quote others (a file's, a member's, a server's name): its words pass
    // the one filter for outside text here, which leaves Ostrel's own as they are.
    auto* headline = new ThemedLabel(views::outsideText(alert.messageText), 14, Weight::Semibold, ThemeRole::Text, this);
    headline->setWordWrap(true);
    layout->addWidget(headline);
    if (!alert.informativeText.empty()) {
        auto* body = new ThemedLabel(views::outsideText(alert.informativeText), 12, Weight::Regular, ThemeRole::Text, this);
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(body);
    }
    if (alert.checkbox) {
        m_checkbox = new QCheckBox(views::outsideText(*alert.checkbox), this);
        m_checkbox->setChecked(false);
        layout->addWidget(m_checkbox);
    }
    const bool labeled = alert.fields.size() > 1 || (alert.fields.size() == 1 && !alert.fields[0].label.empty());
    if (labeled) {
        m_stack = new QWidget(this);
        auto* stack = new QVBoxLayout(m_stack);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        stack->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        for (const auto& field : alert.fields) {
            // A server's own prompt text: one line, the whole of it in the label's tool tip.
            auto* label = new QLabel(m_stack);
            views::showName(label, field.label, 60);
            stack->addWidget(label);
            m_fields.append(makeField(field, m_stack));
            stack->addWidget(m_fields.back());
        }
        m_stack->setFixedSize(FieldWidth, StackRowHeight * static_cast<int>(alert.fields.size()));
    } else if (alert.fields.size() == 1) {
        m_fields.append(makeField(alert.fields[0], this));
        layout->addWidget(m_fields.back());
    }
    QScrollArea* scroll = nullptr;
    if (alert.outside) {
        // Apart from the alert's own words, under a caption that says whose they are.
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(new SectionHeader(q(alert.outside->caption)));
        const auto [lines, leftOut] = boundedLines(alert.outside->text);
        if (!lines.isEmpty()) {
            auto* words = new ThemedLabel(lines, 12, Weight::Regular, ThemeRole::Text);
            words->setObjectName(QStringLiteral("outsideWords"));
            words->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(words);
        }
        if (m_stack)
            column->addWidget(m_stack);
        m_outside = new Card(ThemeRole::Line, 12, content);
        m_outside->setObjectName(QStringLiteral("outside"));
        scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setWidget(m_outside);
        scroll->viewport()->setAutoFillBackground(false);
        layout->addWidget(scroll);
        if (leftOut > 0) {
            auto* note = new ThemedLabel(QStringLiteral("%1 more lines it sent are not shown.").arg(leftOut), 11,
                                         Weight::Regular, ThemeRole::Muted, this);
            note->setObjectName(QStringLiteral("outsideLeftOut"));
            layout->addWidget(note);
        }
    } else if (m_stack) {
        layout->addWidget(m_stack);
    }

    const bool deliberate = alert.deliberate == Deliberate::Yes && !alert.buttons.empty()
        && std::find(alert.buttons.begin(), alert.buttons.end(), "Cancel") != alert.buttons.end();
    if (deliberate) {
        auto* how = new ThemedLabel(q("To choose \u201C" + alert.buttons.front() + "\u201D, click it or press Ctrl+Return."),
                                    11, Weight::Regular, ThemeRole::Muted, this);
        how->setWordWrap(true);
        how->setObjectName(QStringLiteral("deliberateHint"));
        layout->addWidget(how);
    }

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (size_t i = 0; i < alert.buttons.size(); ++i)
        m_buttons.append(new StyledButton(q(alert.buttons[i]), styleFor(i, alert), this));
    // The first button stands at the trailing edge, the others before it.
    for (auto it = m_buttons.crbegin(); it != m_buttons.crend(); ++it)
        row->addWidget(*it);
    layout->addSpacing(6);
    layout->addLayout(row);
    for (int i = 0; i < m_buttons.size(); ++i) {
        m_buttons[i]->setAutoDefault(false);
        connect(m_buttons[i], &QPushButton::clicked, this, [this, i] { press(static_cast<size_t>(i)); });
    }
    QPushButton* safe = nullptr;
    if (deliberate) {
        for (size_t i = 0; i < m_titles.size(); ++i)
            if (m_titles[i] == "Cancel")
                safe = m_buttons[static_cast<int>(i)];
    }
    if (safe) {
        m_deliberate = true;
        safe->setDefault(true);
        // Tab then Return, or Space, is what a person completing a command types: the keyboard
        // never reaches a button that acts.
        for (QPushButton* button : m_buttons)
            if (button != safe)
                button->setFocusPolicy(Qt::NoFocus);
        // Every key of the application passes here while the alert lives, wherever the focus is.
        qApp->installEventFilter(this);
    } else if (!m_buttons.isEmpty()) {
        m_buttons.front()->setDefault(true);
    }
    QPushButton* defaultButton = safe ? safe : (m_buttons.isEmpty() ? nullptr : m_buttons.front());
    if (!m_fields.isEmpty())
        m_fields.front()->setFocus();
    else if (defaultButton)
        defaultButton->setFocus();

    setMinimumWidth(360);
    if (scroll)
        fitScreen(*scroll);
    adjustSize();
    if (activity == Activity::Background) {
        // Above the front application's windows, without taking the focus from it.
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
}

// However much the quoted words hold, the alert fits the screen with its buttons in view: the
// frame of the words scrolls within what is left.
void AlertDialog::fitScreen(QScrollArea& scroll)
{
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown)
        return;
    constexpr int Margin = 48;
    const QRect room = shown->availableGeometry().adjusted(Margin, Margin, -Margin, -Margin);
    setMaximumSize(room.size());
    const int widest = std::min(room.width(), 640);
    const QSize whole = scroll.widget()->sizeHint();
    scroll.setMinimumWidth(std::min(whole.width() + scroll.verticalScrollBar()->sizeHint().width(), widest - 40));
    layout()->activate();
    const int others = sizeHint().height() - scroll.sizeHint().height();
    scroll.setMaximumHeight(std::max(120, std::min(whole.height() + 2, room.height() - others)));
}

void AlertDialog::press(size_t index)
{
    m_pressed = index;
    accept();
}

// Escape and the window's close: "Cancel" when there is one, else no button.
void AlertDialog::reject()
{
    for (size_t i = 0; i < m_titles.size(); ++i)
        if (m_titles[i] == "Cancel") {
            m_pressed = i;
            break;
        }
    QDialog::reject();
}

void AlertDialog::setClock(std::function<std::chrono::steady_clock::time_point()> clock)
{
    clockSeam() = std::move(clock);
}

void AlertDialog::showEvent(QShowEvent* event)
{
    if (!m_shownAt)
        m_shownAt = now();
    QDialog::showEvent(event);
}

bool AlertDialog::quiet() const
{
    return !m_shownAt || now() - *m_shownAt < DeliberateQuiet;
}

bool AlertDialog::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
    if (!m_deliberate || (type != QEvent::KeyPress && type != QEvent::KeyRelease && !mouse))
        return QDialog::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this)
        return QDialog::eventFilter(watched, event);
    // A click meant for what was under the pointer as the alert came up (a double click in a
    // terminal) goes nowhere either; without its press, the release clicks no button.
    if (mouse)
        return quiet() || QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (event->type() == QEvent::KeyRelease) {
        // A key that went down before the alert showed ends unseen.
        if (!m_keysDown.contains(key->key()))
            return true;
        if (!key->isAutoRepeat())
            m_keysDown.remove(key->key());
        return QDialog::eventFilter(watched, event);
    }
    if (key->isAutoRepeat() && !m_keysDown.contains(key->key()))
        return true;
    // Typed on in a terminal's rhythm as the alert came up: taken for one already down.
    if (quiet())
        return true;
    const bool again = m_keysDown.contains(key->key());
    m_keysDown.insert(key->key());
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && (key->modifiers() & Qt::ControlModifier)) {
        // The chord acts only when both keys went down here, after the quiet moment. Qt on X
        // reports the server's repeats of a held key as new presses, so a Ctrl+Return held from
        // before the alert showed would otherwise approve it once the moment passed.
        if (!again && !key->isAutoRepeat() && m_keysDown.contains(Qt::Key_Control))
            press(0);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

AlertAnswer AlertDialog::takeAnswer()
{
    AlertAnswer answer;
    answer.button = m_pressed;
    answer.checked = m_checkbox && m_checkbox->isChecked();
    for (QLineEdit* field : m_fields) {
        answer.texts.push_back(field->text().toStdString());
        if (field->echoMode() != QLineEdit::Normal)
            field->clear();
    }
    return answer;
}

void AlertDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::panel());
}

namespace {

class QtAlertPresenter : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>& ending) override
    {
        // The closer of a race reaches the dialog through the main queue, which the modal
        // loop must therefore serve. Where nothing had handed the queue to the event loop (a
        // helper mode that drains it itself) it is only lent for the alert: kept, every later
        // post would wait for an event loop that nobody may run again.
        const bool lent = installQtMainQueue();
        const Activity activity = QGuiApplication::applicationState() == Qt::ApplicationActive
                                      ? Activity::Active
                                      : Activity::Background;
        AlertDialog dialog(alert, activity);
        QPointer<AlertDialog> guard(&dialog);
        ending->attach([guard] {
            if (guard && QApplication::activeModalWidget() == guard.data())
                guard->done(EndedFromOutside);
        });
        dialog.exec();
        ending->detach();
        if (lent) {
            terminal::QtMainQueue::uninstall();
            // What the event loop was given and has not run yet runs now, before later posts.
            QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        }
        return dialog.takeAnswer();
    }
};

} // namespace

std::shared_ptr<AlertPresenter> qtAlertPresenter()
{
    static const auto presenter = std::make_shared<QtAlertPresenter>();
    return presenter;
}

} // namespace ostrel::app
