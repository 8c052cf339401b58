#pragma once
// The form fields: a one-line text field (PlainField), a password field with a show/hide eye
// (SecretField), and the look both share (FieldChrome), which any other widget takes on with
// fieldChrome(). The fields hold no focus or font of their own: what a caller sets on the
// field (font, focus, disabling) reaches the inner editor. Main thread.

#include <QLineEdit>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace ostrel::app {

// 10 of padding left and right, 34 high, a Theme::raised fill with a Theme::line outline.
class FieldChrome : public QWidget {
public:
    explicit FieldChrome(QWidget* content = nullptr, QWidget* parent = nullptr);
    void setContent(QWidget* content);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Wraps `view` in the fields' look and returns the wrapper, which owns it.
FieldChrome* fieldChrome(QWidget* view);

class PlainField : public FieldChrome {
public:
    // `title` shows as the placeholder while the field is empty; Return runs `onSubmit`.
    explicit PlainField(const QString& title, std::function<void()> onSubmit = {}, QWidget* parent = nullptr);
    QString text() const { return m_editor->text(); }
    void setText(const QString& text) { m_editor->setText(text); }
    // Runs on every edit, with the whole text: the field's binding to a model.
    void onTextChanged(std::function<void(const QString&)> changed);
    QLineEdit* editor() const { return m_editor; }

private:
    QLineEdit* m_editor;
};

// The eye of a SecretField: "eye" while the text is hidden, "eye.slash" while shown.
class EyeButton : public QToolButton {
public:
    explicit EyeButton(QWidget* parent = nullptr);
    void setShown(bool shown);
    QString symbol() const { return m_shown ? QStringLiteral("eye.slash") : QStringLiteral("eye"); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_shown = false;
};

class SecretField : public FieldChrome {
public:
    explicit SecretField(const QString& title, std::function<void()> onSubmit = {}, QWidget* parent = nullptr);
    QString text() const { return m_editor->text(); }
    void setText(const QString& text) { m_editor->setText(text); }
    void onTextChanged(std::function<void(const QString&)> changed);
    bool isShown() const { return m_shown; }
    QLineEdit* editor() const { return m_editor; }
    EyeButton* eye() const { return m_eye; }

private:
    void toggle();
    QLineEdit* m_editor;
    EyeButton* m_eye;
    bool m_shown = false;
};

} // namespace ostrel::app
