#include "Ostrel/UI/SvgPathShape.h"

#include <QPainter>

#include <cmath>
#include <optional>

namespace ostrel::app {

namespace {

class Scanner {
public:
    explicit Scanner(const QString& text) : m_text(text) {}

    bool atEnd() const { return m_at >= m_text.size(); }
    QChar peek() const { return m_text[m_at]; }
    void advance() { ++m_at; }

    void skipSeparators()
    {
        while (!atEnd()) {
            const QChar c = peek();
            if (c != ' ' && c != ',' && c != '\n' && c != '\t' && c != '\r')
                return;
            advance();
        }
    }

    std::optional<double> number()
    {
        skipSeparators();
        if (atEnd())
            return std::nullopt;
        qsizetype at = m_at;
        if (m_text[at] == '+' || m_text[at] == '-')
            ++at;
        bool dot = false;
        int digits = 0;
        while (at < m_text.size()) {
            const QChar c = m_text[at];
            if (c.isDigit()) {
                ++digits;
            } else if (c == '.' && !dot) {
                dot = true;
            } else {
                break;
            }
            ++at;
        }
        if (digits == 0)
            return std::nullopt;
        if (at < m_text.size() && (m_text[at] == 'e' || m_text[at] == 'E')) {
            qsizetype exponent = at + 1;
            if (exponent < m_text.size() && (m_text[exponent] == '+' || m_text[exponent] == '-'))
                ++exponent;
            qsizetype end = exponent;
            while (end < m_text.size() && m_text[end].isDigit())
                ++end;
            if (end > exponent)
                at = end;
        }
        bool ok = false;
        // QString::toDouble reads the C locale's form whatever the person's locale is.
        const double value = m_text.mid(m_at, at - m_at).toDouble(&ok);
        if (!ok)
            return std::nullopt;
        m_at = at;
        return value;
    }

    std::optional<bool> flag()
    {
        skipSeparators();
        if (atEnd())
            return std::nullopt;
        if (peek() == '0' || peek() == '1') {
            const bool value = peek() == '1';
            advance();
            return value;
        }
        return std::nullopt;
    }

private:
    QString m_text;
    qsizetype m_at = 0;
};

void arcTo(QPainterPath& path, QPointF p1, QPointF p2, double rx, double ry, double rotation, bool largeArc, bool sweep)
{
    if (rx == 0 || ry == 0 || p1 == p2) {
        path.lineTo(p2);
        return;
    }
    rx = std::abs(rx);
    ry = std::abs(ry);
    const double c = std::cos(rotation * M_PI / 180), s = std::sin(rotation * M_PI / 180);
    const double dx = (p1.x() - p2.x()) / 2, dy = (p1.y() - p2.y()) / 2;
    const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
    const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double q = (rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1) / (rx * rx * y1 * y1 + ry * ry * x1 * x1);
    double k = (q >= 0) ? std::sqrt(q) : 0;
    if (std::isnan(k))
        k = 0;
    if (largeArc == sweep)
        k = -k;
    const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
    const double cx = c * cx1 - s * cy1 + (p1.x() + p2.x()) / 2, cy = s * cx1 + c * cy1 + (p1.y() + p2.y()) / 2;
    const double ux = (x1 - cx1) / rx, uy = (y1 - cy1) / ry, vx = (-x1 - cx1) / rx, vy = (-y1 - cy1) / ry;
    const double theta1 = std::atan2(uy, ux);
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (!sweep && delta > 0)
        delta -= 2 * M_PI;
    if (sweep && delta < 0)
        delta += 2 * M_PI;
    const int n = static_cast<int>(std::ceil(std::abs(delta) / (M_PI / 2)));
    if (n == 0)
        return;
    const double step = delta / n, t = 4.0 / 3.0 * std::tan(step / 4);
    const auto at = [&](double theta) {
        return QPointF(cx + rx * c * std::cos(theta) - ry * s * std::sin(theta),
                       cy + rx * s * std::cos(theta) + ry * c * std::sin(theta));
    };
    const auto slope = [&](double theta) {
        return QPointF(-rx * c * std::sin(theta) - ry * s * std::cos(theta),
                       -rx * s * std::sin(theta) + ry * c * std::cos(theta));
    };
    double a = theta1;
    for (int i = 0; i < n; ++i) {
        const double b = a + step;
        path.cubicTo(at(a) + t * slope(a), at(b) - t * slope(b), i == n - 1 ? p2 : at(b));
        a = b;
    }
}

} // namespace

QPainterPath SvgPathParser::parse(const QString& data)
{
    QPainterPath path;
    Scanner scan(data);
    QChar command = 'M';
    QPointF current(0, 0), start(0, 0);
    // A flag beside a stored point, as the grammar's reflection rules need.
    QPointF cubic, quadratic;
    bool hasCubic = false, hasQuadratic = false;
    for (;;) {
        scan.skipSeparators();
        if (scan.atEnd())
            break;
        if (scan.peek().isLetter()) {
            command = scan.peek();
            scan.advance();
        }
        const bool relative = command.isLower();
        const QPointF base = relative ? current : QPointF(0, 0);
        const auto point = [&]() -> std::optional<QPointF> {
            const auto x = scan.number();
            if (!x)
                return std::nullopt;
            const auto y = scan.number();
            if (!y)
                return std::nullopt;
            return base + QPointF(*x, *y);
        };
        switch (command.toUpper().unicode()) {
        case 'M': {
            const auto p = point();
            if (!p)
                return path;
            path.moveTo(*p);
            current = start = *p;
            command = relative ? 'l' : 'L';
            hasCubic = false;
            hasQuadratic = false;
            break;
        }
        case 'L': {
            const auto p = point();
            if (!p)
                return path;
            path.lineTo(*p);
            current = *p;
            hasCubic = false;
            hasQuadratic = false;
            break;
        }
        case 'H': {
            const auto x = scan.number();
            if (!x)
                return path;
            current = QPointF(relative ? current.x() + *x : *x, current.y());
            path.lineTo(current);
            hasCubic = false;
            hasQuadratic = false;
            break;
        }
        case 'V': {
            const auto y = scan.number();
            if (!y)
                return path;
            current = QPointF(current.x(), relative ? current.y() + *y : *y);
            path.lineTo(current);
            hasCubic = false;
            hasQuadratic = false;
            break;
        }
        case 'C': {
            const auto c1 = point();
            const auto c2 = c1 ? point() : std::nullopt;
            const auto end = c2 ? point() : std::nullopt;
            if (!end)
                return path;
            path.cubicTo(*c1, *c2, *end);
            current = *end;
            cubic = *c2;
            hasCubic = true;
            hasQuadratic = false;
            break;
        }
        case 'S': {
            const auto c2 = point();
            const auto end = c2 ? point() : std::nullopt;
            if (!end)
                return path;
            const QPointF c1 = hasCubic ? 2 * current - cubic : current;
            path.cubicTo(c1, *c2, *end);
            current = *end;
            cubic = *c2;
            hasCubic = true;
            hasQuadratic = false;
            break;
        }
        case 'Q': {
            const auto c1 = point();
            const auto end = c1 ? point() : std::nullopt;
            if (!end)
                return path;
            path.quadTo(*c1, *end);
            current = *end;
            quadratic = *c1;
            hasQuadratic = true;
            hasCubic = false;
            break;
        }
        case 'T': {
            const auto end = point();
            if (!end)
                return path;
            const QPointF c1 = hasQuadratic ? 2 * current - quadratic : current;
            path.quadTo(c1, *end);
            current = *end;
            quadratic = c1;
            hasQuadratic = true;
            hasCubic = false;
            break;
        }
        case 'A': {
            const auto rx = scan.number();
            const auto ry = rx ? scan.number() : std::nullopt;
            const auto rotation = ry ? scan.number() : std::nullopt;
            const auto large = rotation ? scan.flag() : std::nullopt;
            const auto sweep = large ? scan.flag() : std::nullopt;
            const auto end = sweep ? point() : std::nullopt;
            if (!end)
                return path;
            arcTo(path, current, *end, *rx, *ry, *rotation, *large, *sweep);
            current = *end;
            hasCubic = false;
            hasQuadratic = false;
            break;
        }
        case 'Z':
            path.closeSubpath();
            current = start;
            hasCubic = false;
            hasQuadratic = false;
            break;
        default:
            return path;
        }
    }
    return path;
}

QPainterPath SvgPathShape::path(const QRectF& rect) const
{
    const QPainterPath parsed = SvgPathParser::parse(data);
    const double scale = std::min(rect.width(), rect.height()) / canvas;
    QTransform transform;
    transform.translate(rect.left() + (rect.width() - scale * canvas) / 2, rect.top() + (rect.height() - scale * canvas) / 2);
    transform.scale(scale, scale);
    return transform.map(parsed);
}

ShapeMark::ShapeMark(std::vector<Layer> layers, int size, QWidget* parent)
    : QWidget(parent), m_layers(std::move(layers)), m_size(size)
{
    setFixedSize(size, size);
    setAccessibleName(QString());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF square(0, 0, m_size, m_size);
    for (const auto& layer : m_layers) {
        QPainterPath path = layer.shape.path(square);
        path.setFillRule(Qt::WindingFill);
        painter.setBrush(layer.color.isValid() ? layer.color : palette().color(QPalette::WindowText));
        painter.drawPath(path);
    }
}

} // namespace ostrel::app
