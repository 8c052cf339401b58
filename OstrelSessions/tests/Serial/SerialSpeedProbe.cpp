// Reads a device's exact input and output rates through termios2, which cannot share a file with
// <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace ostrel::sessions::test {

uint32_t exactOutputSpeed(int fd)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) < 0)
        return 0;
    return settings.c_ospeed;
}

uint32_t exactInputSpeed(int fd)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) < 0)
        return 0;
    return settings.c_ispeed;
}

} // namespace ostrel::sessions::test
