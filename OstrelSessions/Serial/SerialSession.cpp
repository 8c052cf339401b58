#include "OstrelSessions/Serial/SerialSession.h"

#include "OstrelSessions/Serial/SerialLineSettings.h"
#include "OstrelSessions/SystemError.h"

#include <cerrno>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

// The rates offered as standard, with the termios constant where Linux has one. The four
// without a constant are set exactly, like any other rate.
const std::map<int64_t, speed_t>& standardSpeeds()
{
    static const std::map<int64_t, speed_t> speeds = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
        {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {7200, 0},
        {9600, B9600}, {14400, 0}, {19200, B19200}, {28800, 0}, {38400, B38400}, {57600, B57600},
        {76800, 0}, {115200, B115200}, {230400, B230400},
    };
    return speeds;
}

std::string openFailure(int error)
{
    switch (error) {
    case EPERM:
    case EACCES: return "this account isn't allowed to open it.";
    case ENOENT: return "there is no such port. Is the adapter plugged in?";
    case EBUSY: return "another program is using it.";
    default: return systemErrorText(error) + ".";
    }
}

// Closes the descriptor on the way out of a failed open.
struct PendingDescriptor {
    int fd;
    ~PendingDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

} // namespace

namespace {

tcflag_t characterSize(int64_t dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

} // namespace

void applySerialLineSettings(termios& settings, const SerialOptions& options)
{
    ::cfmakeraw(&settings);
    settings.c_iflag &= ~tcflag_t(INPCK | ISTRIP | IXON | IXOFF | IXANY);
    settings.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | CREAD | PARENB | PARODD | CMSPAR | CLOCAL | CRTSCTS);
    settings.c_cflag |= CREAD | CLOCAL | characterSize(options.dataBits);
    switch (options.parity) {
    case SerialParity::None: break;
    case SerialParity::Odd: settings.c_cflag |= PARENB | PARODD; break;
    case SerialParity::Even: settings.c_cflag |= PARENB; break;
    case SerialParity::Mark: settings.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SerialParity::Space: settings.c_cflag |= PARENB | CMSPAR; break;
    }
    if (options.stopBits != SerialStopBits::One)
        settings.c_cflag |= CSTOPB;    // 1.5 stop bits is two on a UART that has no 1.5
    switch (options.flowControl) {
    case SerialFlowControl::None: break;
    case SerialFlowControl::XonXoff: settings.c_iflag |= IXON | IXOFF; break;
    case SerialFlowControl::RtsCts: settings.c_cflag |= CRTSCTS; break;
    case SerialFlowControl::DsrDtr: break;   // refused before opening
    }
    // No input rate of its own: the device then reads at the rate it writes, which the open
    // sets next. A rate a last user left there (a custom one included) would otherwise stay.
    settings.c_cflag &= ~tcflag_t(CIBAUD);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}


std::optional<std::string> SerialSession::settingsProblem(const SerialOptions& options)
{
    if (options.dataBits < 5 || options.dataBits > 8)
        return "A serial port uses 5 to 8 data bits, not " + std::to_string(options.dataBits) + ".";
    if (options.baudRate < 1)
        return "The baud rate must be a positive number.";
    if (options.flowControl == SerialFlowControl::DsrDtr)
        return "DSR/DTR flow control isn't available on this computer's serial ports. Use none, XON/XOFF or RTS/CTS.";
    return std::nullopt;
}

int SerialSession::openTransport(const platform::CancelToken&)
{
    const std::string path = m_options.devicePath();
    if (auto problem = settingsProblem(m_options))
        throw SessionError(*problem);
    PendingDescriptor device{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (device.fd < 0)
        throw SessionError("Cannot open " + path + ": " + openFailure(errno));
    if (!::isatty(device.fd))
        throw SessionError(path + " is not a serial port.");
    ::ioctl(device.fd, TIOCEXCL);     // later opens by other programs fail; the answer is not needed

    termios settings{};
    if (::tcgetattr(device.fd, &settings) < 0)
        throw SessionError("Cannot read the settings of " + path + ": " + systemErrorText(errno) + ".");
    applySerialLineSettings(settings, m_options);

    const auto standard = standardSpeeds().find(m_options.baudRate);
    const bool direct = standard != standardSpeeds().end() && standard->second != 0;
    ::cfsetspeed(&settings, direct ? standard->second : B9600);
    if (::tcsetattr(device.fd, TCSANOW, &settings) < 0)
        throw SessionError(path + " didn't accept these settings: " + systemErrorText(errno) + ".");
    if (!direct && (m_options.baudRate > UINT32_MAX || !setCustomSerialSpeed(device.fd, uint32_t(m_options.baudRate))))
        throw SessionError(path + " can't run at " + std::to_string(m_options.baudRate) + " baud.");

    // With RTS/CTS the driver drives RTS itself.
    int lines = m_options.flowControl == SerialFlowControl::RtsCts ? TIOCM_DTR : TIOCM_DTR | TIOCM_RTS;
    ::ioctl(device.fd, TIOCMBIS, &lines);
    ::tcflush(device.fd, TCIOFLUSH);
    return device.release();
}

SessionClosed SerialSession::endOfStream() const
{
    return ended(0);
}

SessionClosed SerialSession::transportFailed(int error) const
{
    return ended(error);
}

SessionClosed SerialSession::ended(int error)
{
    // A device that went away (its adapter pulled, its far end hung up) answers with end of
    // input or an I/O error, whichever the driver gives at that moment: one sentence for both.
    if (error == 0 || error == EIO || error == ENXIO || error == ENODEV)
        return {CloseReason::ConnectionLost, std::nullopt, "The serial device was disconnected."};
    return {CloseReason::ConnectionLost, std::nullopt, systemErrorText(error)};
}

} // namespace ostrel::sessions
