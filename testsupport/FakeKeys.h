#pragma once
// A synthetic-key program for tests (x11/fake-keys.py): it presses a key on an X display
// through XTEST over the road named, the display's socket path or its abstract socket, and
// prints "pressed" when the server took it. Run where the road is to be tried: in a shell
// under test, or from the test itself to show the road is open.

#include <string>

namespace ostrel::testsupport {

enum class DisplayRoad { SocketPath, AbstractSocket };

// The command line for display `number` (":N").
std::string fakeKeysCommand(int number, DisplayRoad road);

// The display number DISPLAY names when it is a local one, else -1.
int localDisplayNumber();

} // namespace ostrel::testsupport
