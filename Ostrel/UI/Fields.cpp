#include "Ostrel/UI/Fields.h"

#include "Ostrel/UI/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace ostrel::app {

namespace {

constexpr int Inset = 10;
constexpr int Height = 34;
constexpr qreal Radius = 7;

// A frameless editor on a clear ground, so the chrome's fill shows through. Only the ground
// is fixed here; text colours keep following the application palette.
QLineEdit* bareEditor(const QString& title, QWidget* parent)
{
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    editor->setPlaceholderText(title);
    QPalette p = editor->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    editor->setPalette(p);
    editor->setAttribute(Qt::WA_MacShowFocusRect, false);
    return editor;
}

// Return in a field that submits is the field's own: it submits once and goes no further, so
// the sheet around the field does not act on it a second time.
class SubmitOnReturn : public QObject {
public:
    SubmitOnReturn(QLineEdit& editor, std::function<void()> submit) : QObject(&editor), m_submit(std::move(submit))
    {
        editor.installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        m_submit();
        return true;
    }

private:
    std::function<void()> m_submit;
};

} // namespace

FieldChrome::FieldChrome(QWidget* content, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(Inset, 0, Inset, 0);
    layout->setSpacing(6);
    setFixedHeight(Height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (content)
        setContent(content);
}

void FieldChrome::setContent(QWidget* content)
{
    static_cast<QHBoxLayout*>(layout())->addWidget(content, 1, Qt::AlignVCenter);
}

void FieldChrome::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::line(), 1.0));
    painter.setBrush(Theme::raised());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), Radius, Radius);
}

FieldChrome* fieldChrome(QWidget* view) { return new FieldChrome(view); }

PlainField::PlainField(const QString& title, std::function<void()> onSubmit, QWidget* parent)
    : FieldChrome(nullptr, parent), m_editor(bareEditor(title, this))
{
    setContent(m_editor);
    setFocusProxy(m_editor);
    if (onSubmit)
        new SubmitOnReturn(*m_editor, std::move(onSubmit));
}

void PlainField::onTextChanged(std::function<void(const QString&)> changed)
{
    QObject::connect(m_editor, &QLineEdit::textEdited, this, std::move(changed));
}

EyeButton::EyeButton(QWidget* parent) : QToolButton(parent)
{
    setFixedSize(20, 20);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setShown(false);
}

void EyeButton::setShown(bool shown)
{
    m_shown = shown;
    const QString tip = shown ? QStringLiteral("Hide the password") : QStringLiteral("Show the password");
    setToolTip(tip);
    setAccessibleName(tip);
    update();
}

// A drawn eye in place of a system symbol: an almond outline and a pupil, struck through
// while the text is shown.
void EyeButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = Theme::muted();
    painter.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const QRectF box = QRectF(rect()).adjusted(3, 5.5, -3, -5.5);
    QPainterPath almond;
    almond.moveTo(box.left(), box.center().y());
    almond.quadTo(box.center().x(), box.top() - box.height() * 0.55, box.right(), box.center().y());
    almond.quadTo(box.center().x(), box.bottom() + box.height() * 0.55, box.left(), box.center().y());
    painter.drawPath(almond);
    painter.setBrush(ink);
    painter.drawEllipse(box.center(), 2.2, 2.2);
    if (m_shown)
        painter.drawLine(QPointF(4, 16), QPointF(16, 4));
}

SecretField::SecretField(const QString& title, std::function<void()> onSubmit, QWidget* parent)
    : FieldChrome(nullptr, parent), m_editor(bareEditor(title, this)), m_eye(new EyeButton(this))
{
    m_editor->setEchoMode(QLineEdit::Password);
    setContent(m_editor);
    static_cast<QHBoxLayout*>(layout())->addWidget(m_eye, 0, Qt::AlignVCenter);
    setFocusProxy(m_editor);
    if (onSubmit)
        new SubmitOnReturn(*m_editor, std::move(onSubmit));
    QObject::connect(m_eye, &QToolButton::clicked, this, [this] { toggle(); });
}

void SecretField::onTextChanged(std::function<void(const QString&)> changed)
{
    QObject::connect(m_editor, &QLineEdit::textEdited, this, std::move(changed));
}

// One editor in both states: only the masking changes, so what was typed stays.
void SecretField::toggle()
{
    m_shown = !m_shown;
    m_editor->setEchoMode(m_shown ? QLineEdit::Normal : QLineEdit::Password);
    m_eye->setShown(m_shown);
}

} // namespace ostrel::app
