#pragma once
// The serial devices offered for a serial session. On Linux these are the USB adapters
// (ttyUSB*), USB modems and boards (ttyACM*), the built-in UARTs (ttyS*) that have hardware
// behind them, and the stable names under serial/by-id.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

struct SerialPorts {
    // Full paths of the devices in `directory` (normally "/dev"), in natural order, then those
    // of its serial/by-id folder; an unreadable folder gives nothing.
    static std::vector<std::string> list(const std::string& directory = "/dev");
    // Stems (the name without its trailing decimal number) without regard to case, then the
    // numbers (none counts as -1): -1, 0 or 1.
    static int compareNatural(std::string_view a, std::string_view b);
};

} // namespace ostrel::sessions
