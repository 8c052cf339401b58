#pragma once
// The one QApplication of the test process (offscreen, or on the X server for the screen
// tests, whose names end in "OnAScreen"), made on first use on the main thread,
// and a wait that keeps Qt's event loop and the main queue running until a condition holds.

#include "testsupport/Waits.h"

#include <QApplication>

#include <chrono>
#include <functional>

namespace ostrel::app::test {

QApplication& qtApp();
// True when `done` became true before the deadline.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10));
// Until `done`, for work that shows its progress: stops once `progress` has stood still for
// `still` (the work stopped: the test fails now), and at `limit` however much still moves.
testsupport::Waited waitWhileMoving(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                                    std::chrono::milliseconds still, std::chrono::milliseconds limit);

} // namespace ostrel::app::test
