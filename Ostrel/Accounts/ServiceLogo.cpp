#include "Ostrel/Accounts/ServiceLogo.h"

#include "Ostrel/Accounts/AccountTypePicker.h"
#include "Ostrel/UI/SvgPathShape.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include <QPainter>

namespace ostrel::app {

namespace {

QColor qcolor(const LogoColor& c)
{
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(c.opacity));
}

} // namespace

const std::unordered_map<std::string, std::string>& ServiceLogo::symbols()
{
    static const std::unordered_map<std::string, std::string> map{
        {core::AccountsLayout::agentKey, "key.horizontal"},
        {core::AccountsLayout::sshKey, "terminal"},
        {core::AccountsLayout::gitKey, "arrow.triangle.branch"},
    };
    return map;
}

const std::string* ServiceLogo::symbolPath(std::string_view symbol)
{
    // Our own marks, so they look the same on every desktop. Every outline runs clockwise and
    // every hole the other way, so the non-zero fill joins the parts and keeps the holes.
    static const std::unordered_map<std::string, std::string> paths{
        // A ring with its hole, and a shaft with two teeth.
        {"key.horizontal",
         "M2 12a5 5 0 1 1 10 0a5 5 0 1 1 -10 0zM4.9 12a2.1 2.1 0 1 0 4.2 0a2.1 2.1 0 1 0 -4.2 0z"
         "M11.2 10.6H22V13.4H20.6V16.6H18.4V13.4H17.2V15.8H15V13.4H11.2z"},
        // A window outline with a prompt and a cursor in it.
        {"terminal",
         "M5 4h14a3 3 0 0 1 3 3v10a3 3 0 0 1 -3 3H5a3 3 0 0 1 -3 -3V7a3 3 0 0 1 3 -3z"
         "M5.5 5.8a1.7 1.7 0 0 0 -1.7 1.7v9a1.7 1.7 0 0 0 1.7 1.7h13a1.7 1.7 0 0 0 1.7 -1.7v-9a1.7 1.7 0 0 0 -1.7 -1.7z"
         "M6.4 9.3L7.6 8L12.2 12L7.6 16L6.4 14.7L9.5 12z"
         "M12.5 14.6h5.5v1.7h-5.5z"},
        // A stem that forks into two arrows.
        {"arrow.triangle.branch",
         "M10.95 10.3 13.05 10.3 13.05 19.8 10.95 19.8zM11.26 12.14 6.86 7.74 8.34 6.26 12.74 10.66z"
         "M4.91 4.31 9.72 4.88 5.48 9.12zM11.26 10.66 15.66 6.26 17.14 7.74 12.74 12.14z"
         "M19.09 4.31 18.52 9.12 14.28 4.88z"},
        // A square piece with a knob on top and one on the right.
        {"puzzlepiece.extension",
         "M2.7 7.3H16.7V21.3H2.7z"
         "M6.9 5.5a2.8 2.8 0 1 1 5.6 0a2.8 2.8 0 1 1 -5.6 0z"
         "M15.7 14.3a2.8 2.8 0 1 1 5.6 0a2.8 2.8 0 1 1 -5.6 0z"},
    };
    const auto found = paths.find(std::string(symbol));
    return found == paths.end() ? nullptr : &found->second;
}

ServiceLogo::Look ServiceLogo::look(const std::string& id, const std::string& name, double size)
{
    Look out;
    out.cornerRadius = 0.24 * size;
    if (const BrandIcon* icon = BrandIcons::find(id)) {
        const auto colors = AccountTypePicker::logoColors(icon->hex);
        out.kind = Look::Kind::brand;
        out.tile = qcolor(colors.back);
        out.mark = qcolor(colors.fore);
        out.path = icon->path;
        const double inset = 0.21 * size;
        out.markRect = QRectF(inset, inset, size - 2 * inset, size - 2 * inset);
        return out;
    }
    const auto symbol = symbols().find(id);
    if (symbol != symbols().end()) {
        out.kind = Look::Kind::symbol;
        out.tile = Theme::accent();
        out.tile.setAlphaF(static_cast<float>(out.tile.alphaF() * 0.85));
        out.mark = Theme::onAccent();
        out.path = *symbolPath(symbol->second);
        // Drawn as large as a semibold glyph of 0.42 × size would be.
        const double side = 0.42 * size;
        out.markRect = QRectF((size - side) / 2, (size - side) / 2, side, side);
        out.fontSize = 0.42 * size;
        out.weight = QFont::DemiBold;
        return out;
    }
    out.kind = Look::Kind::initials;
    out.tile = qcolor(AccountTypePicker::badgeColor(id));
    out.mark = Qt::white;
    out.text = views::q(AccountTypePicker::initials(name));
    out.fontSize = 0.37 * size;
    out.weight = QFont::Bold;
    return out;
}

void ServiceLogo::paint(QPainter& painter, const QRectF& square, const Look& look)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(look.tile);
    painter.drawRoundedRect(square, look.cornerRadius, look.cornerRadius);
    if (look.kind == Look::Kind::initials) {
        QFont font = painter.font();
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(look.fontSize))));
        font.setWeight(look.weight);
        painter.setFont(font);
        painter.setPen(look.mark);
        painter.drawText(square, Qt::AlignCenter, look.text);
    } else {
        const QRectF mark = look.markRect.translated(square.topLeft());
        painter.fillPath(SvgPathShape{look.path, 24}.path(mark), look.mark);
    }
    painter.restore();
}

ServiceLogo::ServiceLogo(std::string id, std::string name, int size, QWidget* parent)
    : QWidget(parent), m_id(std::move(id)), m_name(std::move(name)), m_size(size)
{
    setFixedSize(size, size);
    // Decoration: the name stands beside it.
    setAccessibleName(QString());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ServiceLogo::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(0, 0, m_size, m_size), look(m_id, m_name, m_size));
}

} // namespace ostrel::app
