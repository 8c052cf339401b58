#include "Ostrel/Snippets/SnippetDialogs.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Snippets/SnippetForm.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Prompts.h"

#include <QFontDatabase>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

QFont mono(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    return font;
}

// The command editor's box: the raised colour in a rounded rectangle outlined in the line colour.
class CommandBox : public QWidget {
public:
    explicit CommandBox(QPlainTextEdit* editor)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->addWidget(editor);
        setFixedHeight(96);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        painter.fillPath(shape, Theme::raised());
        painter.setPen(QPen(Theme::line(), 1));
        painter.drawPath(shape);
    }
};

void closeSheet(const std::weak_ptr<AppState>& app)
{
    if (const auto state = app.lock())
        state->sheet.set(std::nullopt);
}

} // namespace

SnippetEditDialog::SnippetEditDialog(std::shared_ptr<AppState> app, std::optional<data::SnippetRow> snippet,
                                     QWidget* parent)
    : QWidget(parent), m_app(app), m_snippet(std::move(snippet))
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    m_name = new PlainField("Name");
    rows->addWidget(new Labeled("Name", m_name));
    m_command = new QPlainTextEdit;
    m_command->setFont(mono(12));
    m_command->setFrameShape(QFrame::NoFrame);
    m_command->viewport()->setAutoFillBackground(false);
    m_command->setStyleSheet("QPlainTextEdit{background:transparent;}");
    m_command->setAccessibleName("Command");
    m_command->setTabChangesFocus(true);
    rows->addWidget(new Labeled("Command", new CommandBox(m_command)));
    m_description = new PlainField("Description");
    rows->addWidget(new Labeled("Description (optional)", m_description));
    rows->addWidget(noteLabel("Snippets live in your vault on this computer. Sharing them with the organisation isn't "
                              "available: Ostrel keeps no saved data on its server.",
                              11, ThemeRole::Muted));
    if (m_snippet) {
        m_name->setText(q(m_snippet->name));
        m_command->setPlainText(q(m_snippet->body));
        m_description->setText(q(m_snippet->description));
    }

    QList<QWidget*> buttons;
    if (m_snippet) {
        m_delete = new StyledButton("Delete", CompactQuietStyle(Danger::Yes));
        m_delete->setAutoDefault(false);
        connect(m_delete, &QPushButton::clicked, this, [this] { remove(); });
        buttons << m_delete;
    }
    m_cancel = new StyledButton("Cancel", CompactQuietStyle(Danger::No));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    m_save = new StyledButton("Save", CompactPrimaryStyle());
    m_save->setAutoDefault(false);
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    buttons << m_cancel << m_save;

    m_frame = new DialogFrame(m_snippet ? "Edit snippet" : "New snippet", 560, QString(), true, content, buttons, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);

    m_name->editor()->setFocus();
    // Return stays the command field's new line; Escape asks first over edits.
    DialogKeys::install(*this, {{}, [this] { cancel(); }, [this, name = m_name->text(), body = m_command->toPlainText(),
                                                            description = m_description->text()] {
                                    return m_name->text() != name || m_command->toPlainText() != body
                                        || m_description->text() != description;
                                }});
}

// The fields leave Ctrl+S to the dialog.
void SnippetEditDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_S && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        save();
        return;
    }
    QWidget::keyPressEvent(event);
}

QString SnippetEditDialog::status() const
{
    return m_frame->statusLabel() ? m_frame->statusLabel()->text() : QString();
}

void SnippetEditDialog::setStatus(const std::string& text)
{
    m_frame->setStatus(q(text), true);
}

void SnippetEditDialog::save()
{
    const auto app = m_app.lock();
    const auto failure = SnippetForm::save(app ? app->workspace.get() : nullptr, m_snippet, m_name->text().toStdString(),
                                           m_command->toPlainText().toStdString(),
                                           m_description->text().toStdString());
    if (failure) {
        setStatus(*failure);
        return;
    }
    closeSheet(m_app);
}

void SnippetEditDialog::remove()
{
    if (!m_snippet)
        return;
    if (!Prompts::confirm("Delete snippet", SnippetForm::deleteQuestion(*m_snippet), "Delete", Destructive::Yes))
        return;
    const auto app = m_app.lock();
    if (const auto failure = SnippetForm::remove(app ? app->workspace.get() : nullptr, *m_snippet)) {
        setStatus(*failure);
        return;
    }
    closeSheet(m_app);
}

void SnippetEditDialog::cancel()
{
    closeSheet(m_app);
}

SnippetFillDialog::SnippetFillDialog(std::shared_ptr<AppState> app, std::string name, std::string body,
                                     std::function<void(const std::string&)> insert, QWidget* parent)
    : QWidget(parent), m_app(app), m_body(std::move(body)), m_onInsert(std::move(insert))
{
    for (auto& blank : core::SnippetFill::blanks(m_body)) {
        if (m_values.count(blank.name))
            continue;
        m_values[blank.name] = blank.defaultValue;
        m_blanks.push_back(blank);
    }
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    for (const auto& blank : m_blanks) {
        auto* field = new PlainField(q(blank.name), [this] { finish(); });
        field->setText(q(blank.defaultValue));
        field->onTextChanged([this, key = blank.name](const QString& text) {
            m_values[key] = text.toStdString();
            refresh();
        });
        m_fields[blank.name] = field;
        rows->addWidget(new Labeled(q(blank.name), field));
    }
    m_preview = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Accent);
    m_preview->setFont(mono(12));
    m_preview->setWordWrap(true);
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(m_preview);

    m_cancel = new StyledButton("Cancel", CompactQuietStyle(Danger::No));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    m_insertButton = new StyledButton("Insert", CompactPrimaryStyle());
    m_insertButton->setDefault(true);
    connect(m_insertButton, &QPushButton::clicked, this, [this] { finish(); });
    auto* frame = new DialogFrame(q(name), 460, QString(), false, content, QList<QWidget*>{m_cancel, m_insertButton}, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    refresh();
}

PlainField* SnippetFillDialog::field(const std::string& blank) const
{
    const auto found = m_fields.find(blank);
    return found == m_fields.end() ? nullptr : found->second;
}

QString SnippetFillDialog::preview() const
{
    return m_preview->text();
}

void SnippetFillDialog::refresh()
{
    m_preview->setText(q(core::SnippetFill::fill(m_body, m_values)));
}

void SnippetFillDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SnippetFillDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_blanks.empty())
        return;
    // After the dialog that hosts this has given out its own first focus.
    QTimer::singleShot(0, this, [this] { m_fields[m_blanks.front().name]->editor()->setFocus(); });
}

void SnippetFillDialog::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    const std::string text = core::SnippetFill::fill(m_body, m_values);
    auto insert = m_onInsert;
    closeSheet(m_app);   // may delete this dialog: nothing of it is used below
    if (insert)
        insert(text);
}

void SnippetFillDialog::cancel()
{
    closeSheet(m_app);
}

} // namespace ostrel::app
