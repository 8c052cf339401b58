#include "Ostrel/Appearance/TerminalPreview.h"

#include "Ostrel/UI/Theme.h"
#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel::app {

namespace {

constexpr qreal Radius = 8;

std::string sgr(const char* parameters)
{
    return std::string("\x1b[") + parameters + "m";
}

QPainterPath rounded(const QRectF& area)
{
    QPainterPath path;
    path.addRoundedRect(area, Radius, Radius);
    return path;
}

} // namespace

std::string TerminalPreview::sample()
{
    const std::string end = "\r\n";
    std::string out;
    out += sgr("1;32") + "you@server" + sgr("0") + ":" + sgr("1;34") + "~/projects" + sgr("0") + "$ ls -la" + end;
    out += "drwxr-xr-x  " + sgr("34") + "ostrel" + sgr("0") + "   " + sgr("34") + "docs" + sgr("0") + "   " + sgr("32") +
           "run.sh" + sgr("0") + "   notes.txt" + end;
    out += sgr("31") + "error:" + sgr("0") + " " + sgr("33") + "warning:" + sgr("0") + " " + sgr("36") + "info:" +
           sgr("0") + " " + sgr("35") + "debug:" + sgr("0") + "  Hello, world! 0123456789" + end;
    out += sgr("1") + "Bold" + sgr("0") + " " + sgr("3") + "Italic" + sgr("0") + " " + sgr("4") + "Underline" + sgr("0") +
           " " + sgr("7") + "Reverse" + sgr("0") + end;
    out += "you@server:~/projects$ ";
    return out;
}

TerminalPreview::TerminalPreview(const terminal::TerminalAppearance& appearance, QWidget* parent) : QWidget(parent)
{
    m_view = new terminal::TerminalView(this);
    m_view->setGeometry(0, 0, 560, 128);
    m_emulator = std::make_shared<terminal::TerminalEmulator>(64, 6);
    m_view->attach(m_emulator);
    m_emulator->feed(sample());
    m_view->setAppearanceSettings(appearance);

    // A picture, not a terminal: clicks, scrolling and keys pass it by.
    for (QWidget* each : {static_cast<QWidget*>(this), static_cast<QWidget*>(m_view)}) {
        each->setAttribute(Qt::WA_TransparentForMouseEvents);
        each->setFocusPolicy(Qt::NoFocus);
    }
    setAccessibleName(QStringLiteral("Preview of the terminal look"));
    m_view->setAccessibleName(accessibleName());
    setFixedHeight(128);
    setMinimumWidth(200);
}

void TerminalPreview::setAppearance(const terminal::TerminalAppearance& appearance)
{
    m_view->setAppearanceSettings(appearance);
}

void TerminalPreview::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Inside the 1-point border, clipped to the rounded shape.
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    m_view->setGeometry(inner);
    m_view->setMask(QRegion(rounded(QRectF(0, 0, inner.width(), inner.height())).toFillPolygon().toPolygon()));
}

void TerminalPreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::line(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(rounded(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
}

} // namespace ostrel::app
