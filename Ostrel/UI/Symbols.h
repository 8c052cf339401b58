#pragma once
// The system symbols the pages name ("house", "server.rack", ...) as pictures: each name maps
// to a character of the interface font drawn in a tint, with a dot for a name or character the
// font lacks. Main thread.

#include "Ostrel/UI/Theme.h"

#include <QWidget>

#include <string_view>

namespace ostrel::app {

// The character that draws `symbol` in `font`, or a dot when there is none.
QString symbolGlyph(std::string_view symbol, const QFont& font);

class SymbolView : public QWidget {
public:
    SymbolView(std::string_view symbol, int pixelSize, ThemeColor tint, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    const QString& symbol() const { return m_symbol; }
    const ThemeColor& tint() const { return m_tint; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QString m_glyph;
    int m_size;
    ThemeColor m_tint;
};

} // namespace ostrel::app
