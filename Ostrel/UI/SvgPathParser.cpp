#include "Ostrel/UI/SvgPathParser.h"

#include "OstrelPlatform/Unicode.h"
#include "OstrelPlatform/Utf8.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace ostrel::app {

namespace {

// Outside ASCII each user-perceived character is read as one of these stand-ins, so the
// scanner works on one byte per character. A numeric character from another script counts as
// a digit but does not convert; a letter is no command; anything else is neither.
constexpr char otherNumber = '\x01';
constexpr char otherLetter = '\x02';
constexpr char otherCharacter = '\x03';

std::string standIns(std::string_view text)
{
    const std::u32string scalars = platform::Unicode::scalars(text);
    std::string out;
    out.reserve(scalars.size());
    for (size_t i = 0; i < scalars.size();) {
        const char32_t first = scalars[i];
        size_t end = i + 1;
        while (end < scalars.size() && platform::Unicode::continuesCharacter(scalars[end]))
            ++end;
        if (end == i + 1 && first < 0x80)
            out.push_back(static_cast<char>(first));
        else if (platform::Unicode::isNumber(first))
            out.push_back(otherNumber);
        else if (platform::Unicode::isLetter(first))
            out.push_back(otherLetter);
        else
            out.push_back(otherCharacter);
        i = end;
    }
    return out;
}

bool isSeparator(char c)
{
    return c == ' ' || c == ',' || c == '\n' || c == '\t' || c == '\r';
}

bool isDigit(char c)
{
    return (c >= '0' && c <= '9') || c == otherNumber;
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == otherLetter;
}

class Scanner {
public:
    explicit Scanner(std::string_view chars) : m_chars(chars) {}

    bool atEnd() const { return m_at >= m_chars.size(); }
    char peek() const { return m_chars[m_at]; }
    void advance() { ++m_at; }

    void skipSeparators()
    {
        while (m_at < m_chars.size() && isSeparator(m_chars[m_at]))
            ++m_at;
    }

    std::optional<double> number()
    {
        skipSeparators();
        if (atEnd())
            return std::nullopt;
        size_t at = m_at;
        const size_t size = m_chars.size();
        if (m_chars[at] == '+' || m_chars[at] == '-')
            ++at;
        bool dot = false;
        int digits = 0;
        for (; at < size; ++at) {
            const char c = m_chars[at];
            if (isDigit(c))
                ++digits;
            else if (c == '.' && !dot)
                dot = true;
            else
                break;
        }
        if (digits == 0)
            return std::nullopt;
        if (at < size && (m_chars[at] == 'e' || m_chars[at] == 'E')) {
            size_t exponent = at + 1;
            if (exponent < size && (m_chars[exponent] == '+' || m_chars[exponent] == '-'))
                ++exponent;
            size_t end = exponent;
            while (end < size && isDigit(m_chars[end]))
                ++end;
            if (end > exponent)
                at = end;
        }
        const auto value = convert(m_chars.substr(m_at, at - m_at));
        if (!value)
            return std::nullopt;
        m_at = at;
        return value;
    }

    std::optional<bool> flag()
    {
        skipSeparators();
        if (atEnd() || (peek() != '0' && peek() != '1'))
            return std::nullopt;
        const bool value = peek() == '1';
        advance();
        return value;
    }

private:
    // from_chars reads the same form whatever the person's locale, and takes no "+".
    static std::optional<double> convert(std::string_view run)
    {
        if (run.find(otherNumber) != std::string_view::npos)
            return std::nullopt;
        const bool negative = run.front() == '-';
        if (run.front() == '+')
            run.remove_prefix(1);
        double value = 0;
        const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
        if (error == std::errc::result_out_of_range) {
            // Too small to hold is zero; too large to hold is a number the marks never use,
            // and ends the path like anything else it cannot read.
            const auto e = run.find_first_of("eE");
            if (e != std::string_view::npos && e + 1 < run.size() && run[e + 1] == '-')
                return negative ? -0.0 : 0.0;
            return std::nullopt;
        }
        if (error != std::errc() || end != run.data() + run.size())
            return std::nullopt;
        return value;
    }

    std::string_view m_chars;
    size_t m_at = 0;
};

class Builder {
public:
    SvgPath path;

    void moveTo(SvgPoint p) { add(SvgPathElement::Kind::move, p); }
    void lineTo(SvgPoint p) { start(); add(SvgPathElement::Kind::line, p); }
    void quadTo(SvgPoint c, SvgPoint p) { start(); add(SvgPathElement::Kind::quad, c, p); }
    void cubicTo(SvgPoint c1, SvgPoint c2, SvgPoint p) { start(); add(SvgPathElement::Kind::cubic, c1, c2, p); }
    void close()
    {
        if (!path.elements.empty())
            path.elements.push_back({SvgPathElement::Kind::close, {}});
    }

private:
    // A drawing before any moveto starts from the origin, where the pen begins.
    void start()
    {
        if (path.elements.empty())
            moveTo({0, 0});
    }
    void add(SvgPathElement::Kind kind, SvgPoint a, SvgPoint b = {}, SvgPoint c = {})
    {
        path.elements.push_back({kind, {a, b, c}});
    }
};

SvgPoint operator+(SvgPoint a, SvgPoint b) { return {a.x + b.x, a.y + b.y}; }
SvgPoint reflect(SvgPoint control, SvgPoint about) { return {2 * about.x - control.x, 2 * about.y - control.y}; }

bool finite(SvgPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The endpoint-to-centre conversion, each part of at most 90 degrees as one cubic curve.
void arcTo(Builder& out, SvgPoint p1, SvgPoint p2, double rx, double ry, double rotation, bool largeArc, bool sweep)
{
    if (rx == 0 || ry == 0 || p1 == p2) {
        out.lineTo(p2);
        return;
    }
    rx = std::abs(rx);
    ry = std::abs(ry);
    const double c = std::cos(rotation * M_PI / 180), s = std::sin(rotation * M_PI / 180);
    const double dx = (p1.x - p2.x) / 2, dy = (p1.y - p2.y) / 2;
    const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
    const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double q = (rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1) / (rx * rx * y1 * y1 + ry * ry * x1 * x1);
    double k = q >= 0 ? std::sqrt(q) : 0;   // a NaN q compares false: 0
    if (largeArc == sweep)
        k = -k;
    const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
    const double cx = c * cx1 - s * cy1 + (p1.x + p2.x) / 2, cy = s * cx1 + c * cy1 + (p1.y + p2.y) / 2;
    const double ux = (x1 - cx1) / rx, uy = (y1 - cy1) / ry, vx = (-x1 - cx1) / rx, vy = (-y1 - cy1) / ry;
    const double theta1 = std::atan2(uy, ux);
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    // Numbers near the limits of a double: no curve to draw, the pen still moves on.
    if (!std::isfinite(theta1) || !std::isfinite(delta) || !std::isfinite(cx) || !std::isfinite(cy)) {
        out.lineTo(p2);
        return;
    }
    if (!sweep && delta > 0)
        delta -= 2 * M_PI;
    if (sweep && delta < 0)
        delta += 2 * M_PI;
    const int n = static_cast<int>(std::ceil(std::abs(delta) / (M_PI / 2)));
    if (n == 0)
        return;
    const double step = delta / n, t = 4.0 / 3.0 * std::tan(step / 4);
    const auto at = [&](double theta) {
        return SvgPoint{cx + rx * c * std::cos(theta) - ry * s * std::sin(theta),
                        cy + rx * s * std::cos(theta) + ry * c * std::sin(theta)};
    };
    const auto slope = [&](double theta) {
        return SvgPoint{-rx * c * std::sin(theta) - ry * s * std::cos(theta), -rx * s * std::sin(theta) + ry * c * std::cos(theta)};
    };
    double a = theta1;
    for (int i = 0; i < n; ++i) {
        const double b = a + step;
        const SvgPoint ea = at(a), eb = at(b), da = slope(a), db = slope(b);
        const SvgPoint c1{ea.x + t * da.x, ea.y + t * da.y}, c2{eb.x - t * db.x, eb.y - t * db.y};
        if (!finite(c1) || !finite(c2) || !finite(eb)) {
            out.lineTo(p2);
            return;
        }
        out.cubicTo(c1, c2, eb);
        a = b;
    }
}

SvgPath parseChars(std::string_view chars)
{
    Builder out;
    Scanner scan(chars);
    char command = 'M';
    SvgPoint current{0, 0}, start{0, 0};
    // A flag beside each stored point, as the reflection rules need.
    SvgPoint cubic, quadratic;
    bool hasCubic = false, hasQuadratic = false;
    for (;;) {
        scan.skipSeparators();
        if (scan.atEnd())
            break;
        bool written = false;
        if (isLetter(scan.peek())) {
            command = scan.peek();
            scan.advance();
            written = true;
        }
        const bool relative = command >= 'a' && command <= 'z';
        const SvgPoint base = relative ? current : SvgPoint{0, 0};
        const auto point = [&]() -> std::optional<SvgPoint> {
            const auto x = scan.number();
            if (!x)
                return std::nullopt;
            const auto y = scan.number();
            if (!y)
                return std::nullopt;
            return base + SvgPoint{*x, *y};
        };
        const char upper = relative ? static_cast<char>(command - 'a' + 'A') : command;
        switch (upper) {
        case 'M': {
            const auto p = point();
            if (!p)
                return std::move(out.path);
            out.moveTo(*p);
            current = start = *p;
            command = relative ? 'l' : 'L';
            hasCubic = hasQuadratic = false;
            break;
        }
        case 'L': {
            const auto p = point();
            if (!p)
                return std::move(out.path);
            out.lineTo(*p);
            current = *p;
            hasCubic = hasQuadratic = false;
            break;
        }
        case 'H': {
            const auto x = scan.number();
            if (!x)
                return std::move(out.path);
            current = {relative ? current.x + *x : *x, current.y};
            out.lineTo(current);
            hasCubic = hasQuadratic = false;
            break;
        }
        case 'V': {
            const auto y = scan.number();
            if (!y)
                return std::move(out.path);
            current = {current.x, relative ? current.y + *y : *y};
            out.lineTo(current);
            hasCubic = hasQuadratic = false;
            break;
        }
        case 'C': {
            const auto c1 = point();
            const auto c2 = c1 ? point() : std::nullopt;
            const auto end = c2 ? point() : std::nullopt;
            if (!end)
                return std::move(out.path);
            out.cubicTo(*c1, *c2, *end);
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
                return std::move(out.path);
            out.cubicTo(hasCubic ? reflect(cubic, current) : current, *c2, *end);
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
                return std::move(out.path);
            out.quadTo(*c1, *end);
            current = *end;
            quadratic = *c1;
            hasQuadratic = true;
            hasCubic = false;
            break;
        }
        case 'T': {
            const auto end = point();
            if (!end)
                return std::move(out.path);
            const SvgPoint control = hasQuadratic ? reflect(quadratic, current) : current;
            out.quadTo(control, *end);
            current = *end;
            quadratic = control;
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
                return std::move(out.path);
            arcTo(out, current, *end, *rx, *ry, *rotation, *large, *sweep);
            current = *end;
            hasCubic = hasQuadratic = false;
            break;
        }
        case 'Z':
            // Closepath takes nothing, so repeating it would read nothing for ever: something
            // after it that is no command ends the path.
            if (!written)
                return std::move(out.path);
            out.close();
            current = start;
            hasCubic = hasQuadratic = false;
            break;
        default:
            return std::move(out.path);
        }
    }
    return std::move(out.path);
}

} // namespace

SvgPath SvgPathParser::parse(std::string_view text)
{
    if (platform::Utf8::isAscii(text))
        return parseChars(text);
    return parseChars(standIns(text));
}

} // namespace ostrel::app
