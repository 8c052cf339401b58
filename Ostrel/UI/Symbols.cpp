#include "Ostrel/UI/Symbols.h"

#include "Ostrel/UI/ViewText.h"

#include <QFontMetrics>
#include <QPainter>

namespace ostrel::app {

namespace {

struct Glyph {
    std::string_view symbol;
    char32_t character;
};

constexpr Glyph Glyphs[] = {
    {"house", U'\u2302'},          {"text.badge.plus", U'\u270E'},
    {"key", U'\u26BF'},            {"arrow.left.arrow.right", U'\u21C4'},
    {"dot.radiowaves.left.and.right", U'\u25CE'}, {"person.2", U'\u263A'},
    {"list.bullet.rectangle", U'\u2630'},        {"sparkles", U'\u2726'},
    {"gearshape", U'\u2699'},      {"questionmark.circle", U'?'},
    {"magnifyingglass", U'\u2315'}, {"plus", U'+'},
    {"folder", U'\u25A4'},         {"terminal", U'\u276F'},
    {"server.rack", U'\u25A5'},    {"cable.connector", U'\u2301'},
    {"ellipsis", U'\u22EF'},       {"person.crop.circle", U'\u25C9'},
    {"chevron.right", U'\u203A'},  {"minus", U'\u2212'},
    {"doc", U'\u25AF'},            {"clock.arrow.circlepath", U'\u21BA'},
    {"info.circle", U'\u24D8'},
    {"folder.fill", U'\u25A3'},   {"link", U'\u21AA'},
    {"chevron.left", U'\u2039'},  {"arrow.up", U'\u2191'},
    {"chevron.up", U'\u25B4'},    {"chevron.down", U'\u25BE'},
    {"arrow.clockwise", U'\u21BB'}, {"folder.badge.plus", U'\u229E'},
    {"square.and.arrow.up", U'\u21A5'}, {"square.and.arrow.down", U'\u21A7'},
    {"location", U'\u2316'},      {"xmark.circle", U'\u2297'},
    {"arrow.right", U'\u2192'},  {"arrow.left", U'\u2190'},
    {"xmark", U'\u2715'},         {"trash", U'\u2672'},
    {"rectangle.on.rectangle", U'\u29C9'}, {"arrow.right.circle", U'\u27A1'},         {"arrow.triangle.2.circlepath", U'\u27F3'},
};

} // namespace

QString symbolGlyph(std::string_view symbol, const QFont& font)
{
    for (const auto& glyph : Glyphs) {
        if (glyph.symbol != symbol)
            continue;
        const QString text = QString::fromUcs4(&glyph.character, 1);
        if (QFontMetrics(font).inFontUcs4(glyph.character))
            return text;
    }
    return QStringLiteral("\u2022");
}

SymbolView::SymbolView(std::string_view symbol, int pixelSize, ThemeColor tint, QWidget* parent)
    : QWidget(parent), m_symbol(views::q(symbol)), m_size(pixelSize),
      m_tint(std::move(tint))
{
    QFont f = font();
    f.setPixelSize(pixelSize + 2);
    setFont(f);
    m_glyph = symbolGlyph(symbol, f);
    setMinimumSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize SymbolView::sizeHint() const
{
    return {m_size + 4, m_size + 4};
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(m_tint.resolve());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, m_glyph);
}

} // namespace ostrel::app
