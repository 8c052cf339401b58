#pragma once
// The terminal settings a serial session asks of its device, as a pure step over the device's
// current settings: raw mode, character size, parity, stop bits, flow control, VMIN 1 and
// VTIME 0. The speed is set apart.

#include "OstrelSessions/Serial/SerialOptions.h"

#include <termios.h>

namespace ostrel::sessions {

void applySerialLineSettings(termios& settings, const SerialOptions& options);

} // namespace ostrel::sessions
