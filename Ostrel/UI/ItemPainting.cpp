#include "Ostrel/UI/ItemPainting.h"

#include "Ostrel/UI/Symbols.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace ostrel::app {

QFont sizedFont(const QFont& base, int pixelSize, Weight weight)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight == Weight::Semibold ? QFont::DemiBold
                   : weight == Weight::Medium ? QFont::Medium
                                              : QFont::Normal);
    return font;
}

void paintRounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                  std::optional<QColor> border)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = rect.adjusted(0.5, 0.5, -0.5, -0.5);   // a 1-pixel stroke inside the rect
    painter.setPen(border ? QPen(*border, 1.0) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, radius, radius);
}

void paintSymbol(QPainter& painter, const QRect& frame, std::string_view symbol, int pixelSize, const QColor& tint,
                 const QFont& base)
{
    QFont font = base;
    font.setPixelSize(pixelSize + 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(tint);
    painter.setFont(font);
    painter.drawText(frame, Qt::AlignCenter, symbolGlyph(symbol, font));
    painter.restore();
}

QFont pillFont(const QFont& base)
{
    return sizedFont(base, 10, Weight::Semibold);
}

QSize pillSize(const QFont& base, const QString& text)
{
    const QFontMetrics metrics(pillFont(base));
    return {metrics.horizontalAdvance(text) + 2 * 7, metrics.height() + 2 * 2};
}

void paintPill(QPainter& painter, const QRect& rect, const QString& text, const QColor& textColor,
               const QColor& fill, const QFont& base)
{
    painter.save();
    paintRounded(painter, rect, rect.height() / 2.0, fill, std::nullopt);
    painter.setPen(textColor);
    painter.setFont(pillFont(base));
    painter.drawText(rect.adjusted(7, 2, -7, -2), Qt::AlignCenter, text);
    painter.restore();
}

QFont buttonFont(const QFont& base, const ButtonStyle& style)
{
    QFont font = base;
    font.setPixelSize(style.fontSize);
    font.setWeight(style.weight == FontWeight::Semibold ? QFont::DemiBold : QFont::Normal);
    return font;
}

QSize buttonSize(const QFont& base, const ButtonStyle& style, const QString& text)
{
    const int label = QFontMetrics(buttonFont(base, style)).horizontalAdvance(text);
    return {label + 2 * std::max(style.horizontalInset, 8), style.height};
}

void paintButton(QPainter& painter, const QRect& rect, const QString& text, const ButtonStyle& style,
                 const ButtonAppearance& look, Focused focused, const QFont& base)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(painter.opacity() * look.opacity);
    QColor fill = Theme::color(look.fill);
    fill.setAlphaF(static_cast<float>(fill.alphaF() * look.fillOpacity));
    const QRectF shape = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(look.border ? QPen(Theme::color(*look.border), 1.0) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, style.cornerRadius, style.cornerRadius);
    painter.setPen(Theme::color(look.label));
    painter.setFont(buttonFont(base, style));
    painter.drawText(rect, Qt::AlignCenter, text);
    if (focused == Focused::Yes) {
        QColor ring = Theme::accent();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(shape.adjusted(1, 1, -1, -1), style.cornerRadius - 1, style.cornerRadius - 1);
    }
    painter.restore();
}

} // namespace ostrel::app
