#pragma once
// The one QApplication of the test process (offscreen, or on the X server for the screen
// tests, whose names end in "OnAScreen"), made on first use on the main thread,
// and a wait that keeps Qt's event loop and the main queue running until a condition holds.

#include <QApplication>

#include <chrono>
#include <functional>

namespace ostrel::app::test {

QApplication& qtApp();
// True when `done` became true before the deadline.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace ostrel::app::test
