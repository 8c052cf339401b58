#pragma once
// The shared pieces of every page and dialog: a bordered panel (Card), a small upper-case
// heading (SectionHeader), a rounded tag (Pill) and the frame of the application's own dialog
// sheets (DialogFrame). They keep no state beyond what they were given and paint from the
// theme's roles each time, so they follow the appearance. Main thread.

#include "Ostrel/UI/ItemPainting.h"
#include "Ostrel/UI/Theme.h"

#include <QLabel>
#include <QList>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace ostrel::app {

// A label in one theme colour and a fixed font size, recoloured when the appearance changes.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, int pixelSize, Weight weight, ThemeColor color, QWidget* parent = nullptr);
    void setColor(ThemeColor color);
    const ThemeColor& color() const { return m_color; }

protected:
    bool event(QEvent* event) override;

private:
    void recolor();
    ThemeColor m_color;
};

// Outside text in one theme colour: plain text (never rich), regular weight, wrapped unless
// asked otherwise; `pixelSize` is rounded to whole pixels.
ThemedLabel* plainLabel(const QString& text, double pixelSize, ThemeColor color, QWidget* parent = nullptr,
                        bool wrap = true);

// A panel filled with Theme::panel and outlined in `border`, its content inset by `padding`.
// It spans the full width it is given; its height is the content's.
class Card : public QWidget {
public:
    Card(ThemeColor border, int padding, QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColor m_border;
};

// "Servers" reads SERVERS: 11-pixel semibold in Theme::faint, 14 above and 2 below.
// Its own class name lets the accessibility factory tell it from a plain label.
class SectionHeader : public ThemedLabel {
    Q_OBJECT
public:
    explicit SectionHeader(const QString& text, QWidget* parent = nullptr);
};

// A capsule tag. A given colour overrides `accent` for both text and fill.
enum class PillAccent : uint8_t { No, Yes };
class Pill : public QWidget {
public:
    Pill(const QString& text, PillAccent accent, std::optional<QColor> color = std::nullopt,
         QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QColor textColor() const;
    QColor fillColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    PillAccent m_accent;
    std::optional<QColor> m_color;
};

// The body of a sheet: title, content, an optional status line and the buttons at the
// trailing edge, inset 22 on a panel-coloured ground, `width` wide. The buttons carry their
// own default and cancel keys.
class DialogFrame : public QWidget {
public:
    DialogFrame(const QString& title, int width, const QString& status, bool statusIsError,
                QWidget* content, const QList<QWidget*>& buttons, QWidget* parent = nullptr);
    // An empty status hides the line and its gap.
    void setStatus(const QString& status, bool statusIsError);
    ThemedLabel* statusLabel() const { return m_status; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemedLabel* m_status;
};

} // namespace ostrel::app
