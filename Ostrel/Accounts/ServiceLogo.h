#pragma once
// The small square logo of a service, an account type or one of this computer's sections: the
// service's mark on its brand tile when the built-in table has one, our own symbol on the
// accent tile for this computer's sections, else the service's initials on a tile coloured
// from its id. Tile, mark and lettering scale with the side. Main thread for the widget.

#include "Ostrel/Accounts/BrandIcons.h"

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>
#include <unordered_map>

class QPainter;

namespace ostrel::app {

class ServiceLogo : public QWidget {
public:
    // The section keys of this computer and the symbol each shows.
    static const std::unordered_map<std::string, std::string>& symbols();
    // The path text (24 × 24 canvas) of one of our symbols, or nothing for a name we lack:
    // "key.horizontal", "terminal", "arrow.triangle.branch", "puzzlepiece.extension".
    static const std::string* symbolPath(std::string_view symbol);

    // What one logo draws, for a square of `size`.
    struct Look {
        enum class Kind { brand, symbol, initials };
        Kind kind = Kind::initials;
        double cornerRadius = 0;
        QColor tile;
        QColor mark;              // the shape's fill or the letters' colour
        std::string path;         // brand and symbol: the path text on its 24 canvas
        QRectF markRect;          // brand and symbol: where the canvas square goes
        QString text;             // initials
        double fontSize = 0;      // initials
        QFont::Weight weight = QFont::Bold;
    };
    static Look look(const std::string& id, const std::string& name, double size);
    static void paint(QPainter& painter, const QRectF& square, const Look& look);

    ServiceLogo(std::string id, std::string name, int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    const std::string& id() const { return m_id; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_id;
    std::string m_name;
    int m_size;
};

} // namespace ostrel::app
