#pragma once
// The application's icon, drawn from one description: a rounded dark square holding a prompt
// chevron and a cursor bar. The window and tray icons paint it; the build writes it once as
// the SVG and the PNGs of the desktop's icon theme (ostrel-icons).

#include <QIcon>
#include <QImage>

#include <string>

namespace ostrel::app::AppIcon {

// The sizes the desktop's hicolor theme has PNGs for.
inline constexpr int Sizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

QImage image(int size);
QIcon icon();
// The same picture as SVG text on a 256 by 256 canvas.
std::string svg();

} // namespace ostrel::app::AppIcon
