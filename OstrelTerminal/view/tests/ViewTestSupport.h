#pragma once
// The one QApplication of the test process (offscreen), made on first use on the main thread,
// and small helpers for looking at what a view drew.

#include <QApplication>
#include <QImage>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::terminal::test {

QApplication& qtApp();

// Runs Qt events and MainQueue work until `done` is true or the limit passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// 0xAARRGGBB of one pixel.
uint32_t pixel(const QImage& image, int x, int y);
// How many pixels of the rectangle have exactly this colour.
int countColour(const QImage& image, const QRect& area, uint32_t colour);
// Saves a picture for a person to look at (under the build's test-artifacts folder).
void keepPicture(const QImage& image, const std::string& name);

} // namespace ostrel::terminal::test
