// termios2 comes from the kernel's headers, which clash with <termios.h>; nothing else here.
#include "OstrelSessions/Serial/SerialSession.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace ostrel::sessions {

bool setCustomSerialSpeed(int fd, uint32_t rate)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) < 0)
        return false;
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &settings) < 0)
        return false;
    // A driver that cannot run at the rate keeps another one: read it back.
    struct termios2 applied {};
    return ::ioctl(fd, TCGETS2, &applied) == 0 && applied.c_ospeed == rate;
}

} // namespace ostrel::sessions
