#include "testsupport/FakeKeys.h"

#include "testsupport/Command.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ostrel::testsupport {

std::string fakeKeysCommand(int number, DisplayRoad road)
{
    return "/usr/bin/python3 " + shellQuote(std::string(OSTREL_TESTSUPPORT_SOURCE) + "/x11/fake-keys.py") + " "
        + std::to_string(number) + (road == DisplayRoad::SocketPath ? " path" : " abstract");
}

int localDisplayNumber()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':')
        return -1;
    const std::string_view text(display + 1);
    int number = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && (end == text.data() + text.size() || *end == '.') ? number : -1;
}

} // namespace ostrel::testsupport
