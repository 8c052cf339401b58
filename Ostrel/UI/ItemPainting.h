#pragma once
// The drawing of the shared controls (a symbol, a pill, a styled button, a rounded panel) as
// plain functions over a painter, so that a delegate painting one row of ten thousand draws
// exactly what the widget of the same control draws. The widgets paint through these too.
// Main thread.

#include "Ostrel/UI/ButtonLook.h"
#include "Ostrel/UI/Theme.h"

#include <QFont>
#include <QRect>
#include <QString>

#include <optional>
#include <string_view>

class QPainter;

namespace ostrel::app {

enum class Weight : uint8_t { Regular, Medium, Semibold };

QFont sizedFont(const QFont& base, int pixelSize, Weight weight);

// A filled shape with a 1-pixel border drawn inside `rect`.
void paintRounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                  std::optional<QColor> border);

// A system symbol's stand-in glyph, `pixelSize` high, centred in `frame`.
void paintSymbol(QPainter& painter, const QRect& frame, std::string_view symbol, int pixelSize, const QColor& tint,
                 const QFont& base);

// A capsule tag: 10-pixel semibold text inset 7 across and 2 down.
QFont pillFont(const QFont& base);
QSize pillSize(const QFont& base, const QString& text);
void paintPill(QPainter& painter, const QRect& rect, const QString& text, const QColor& textColor,
               const QColor& fill, const QFont& base);

// A button of `style`: its font, its size for `text`, and its look in a state.
QFont buttonFont(const QFont& base, const ButtonStyle& style);
QSize buttonSize(const QFont& base, const ButtonStyle& style, const QString& text);
enum class Focused : uint8_t { No, Yes };
void paintButton(QPainter& painter, const QRect& rect, const QString& text, const ButtonStyle& style,
                 const ButtonAppearance& look, Focused focused, const QFont& base);

} // namespace ostrel::app
