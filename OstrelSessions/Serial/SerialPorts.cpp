#include "OstrelSessions/Serial/SerialPorts.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

struct Split {
    std::string_view stem;
    int64_t number;
};

Split split(std::string_view name)
{
    size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9')
        --start;
    if (start == name.size())
        return {name, -1};
    int64_t number = 0;
    const auto [end, error] = std::from_chars(name.data() + start, name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size())
        return {name, -1};
    return {name.substr(0, start), number};
}

// A built-in UART node exists whether or not a chip is behind it; the driver knows.
bool hasUart(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    serial_struct info{};
    const bool present = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return present;
}

bool isOffered(const std::string& directory, const std::string& name)
{
    if (name.starts_with("ttyUSB") || name.starts_with("ttyACM"))
        return true;
    return name.starts_with("ttyS") && hasUart(directory + "/" + name);
}

std::vector<std::string> namesIn(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

void appendSorted(std::vector<std::string>& out, const std::string& directory, std::vector<std::string> names)
{
    std::set<std::string> unique(names.begin(), names.end());
    names.assign(unique.begin(), unique.end());
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return SerialPorts::compareNatural(a, b) < 0; });
    for (const auto& name : names)
        out.push_back(directory + "/" + name);
}

} // namespace

std::vector<std::string> SerialPorts::list(const std::string& directory)
{
    std::vector<std::string> devices;
    std::vector<std::string> names = namesIn(directory);
    std::erase_if(names, [&](const std::string& name) { return !isOffered(directory, name); });
    appendSorted(devices, directory, std::move(names));
    const std::string byId = directory + "/serial/by-id";
    appendSorted(devices, byId, namesIn(byId));
    return devices;
}

int SerialPorts::compareNatural(std::string_view a, std::string_view b)
{
    const Split left = split(a);
    const Split right = split(b);
    if (const int stems = platform::Text::compareCaseInsensitive(left.stem, right.stem); stems != 0)
        return stems < 0 ? -1 : 1;
    return left.number < right.number ? -1 : left.number > right.number ? 1 : 0;
}

} // namespace ostrel::sessions
