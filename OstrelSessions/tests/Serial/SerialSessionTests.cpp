#include "OstrelSessions/Serial/SerialLineSettings.h"
#include "OstrelSessions/Serial/SerialPorts.h"
#include "OstrelSessions/Serial/SerialSession.h"

#include "SessionProbe.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/PtyPair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel::sessions;
using ostrel::sessions::test::SessionProbe;
using ostrel::testsupport::ChildProcess;
using ostrel::testsupport::PtyPair;

namespace ostrel::sessions::test {
uint32_t exactOutputSpeed(int fd);
uint32_t exactInputSpeed(int fd);
}

namespace {

std::string connectError(TerminalSession& session)
{
    try {
        session.connect();
    } catch (const SessionError& error) {
        return error.what();
    }
    return "(connected)";
}

size_t openDescriptors()
{
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

std::string tempFolder()
{
    std::string folder = (std::filesystem::temp_directory_path() / "ostrel-serial-XXXXXX").string();
    EXPECT_TRUE(::mkdtemp(folder.data()));
    return folder;
}

} // namespace

TEST(SerialOptions, TextsAndDevicePath)
{
    EXPECT_EQ(SerialOptions{"ttyUSB0"}.devicePath(), "/dev/ttyUSB0");
    EXPECT_EQ(SerialOptions{"/dev/serial/by-id/x"}.devicePath(), "/dev/serial/by-id/x");
    EXPECT_EQ(parseSerialParity("odd"), SerialParity::Odd);
    EXPECT_EQ(parseSerialParity("Odd"), std::nullopt);
    EXPECT_EQ(parseSerialStopBits("onePointFive"), SerialStopBits::OnePointFive);
    EXPECT_EQ(parseSerialFlowControl("dsrDtr"), SerialFlowControl::DsrDtr);
    EXPECT_EQ(parseSerialFlowControl(""), std::nullopt);
    for (const auto parity : AllSerialParities)
        EXPECT_EQ(parseSerialParity(toString(parity)), parity);
    const SerialOptions defaults{"x"};
    EXPECT_EQ(defaults.baudRate, 9600);
    EXPECT_EQ(defaults.dataBits, 8);
}

TEST(SerialSession, RefusesBadSettingsBeforeTouchingTheDevice)
{
    struct Case { const char* name; SerialOptions options; std::string message; };
    auto with = [](auto change) {
        SerialOptions options{"/nonexistent/tty"};
        change(options);
        return options;
    };
    const Case cases[] = {
        {"data bits first", with([](auto& o) { o.dataBits = 9; o.baudRate = 0; }), "A serial port uses 5 to 8 data bits, not 9."},
        {"baud rate", with([](auto& o) { o.baudRate = 0; }), "The baud rate must be a positive number."},
        {"DSR/DTR", with([](auto& o) { o.flowControl = SerialFlowControl::DsrDtr; }),
         "DSR/DTR flow control isn't available on this computer's serial ports. Use none, XON/XOFF or RTS/CTS."},
        {"missing device", with([](auto&) {}), "Cannot open /nonexistent/tty: there is no such port. Is the adapter plugged in?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<SerialSession>(c.options);
        EXPECT_EQ(connectError(*session), c.message);
        EXPECT_EQ(session->state(), SessionState::Closed);
    }
}

TEST(SerialSession, AnOrdinaryFileIsNoSerialPortAndLeavesNothingOpen)
{
    const std::string folder = tempFolder();
    const std::string path = folder + "/not-a-port";
    std::ofstream(path) << "x";
    const size_t before = openDescriptors();
    auto session = std::make_shared<SerialSession>(SerialOptions{path});
    EXPECT_EQ(connectError(*session), path + " is not a serial port.");
    EXPECT_EQ(openDescriptors(), before);
    std::filesystem::remove_all(folder);
}

TEST(SerialSession, LineSettingsFollowTheOptions)
{
    struct Case {
        const char* name;
        SerialOptions options;
        tcflag_t size, cflagSet, cflagClear, iflagSet;
        uint32_t speed;
    };
    auto with = [](int64_t baud, int64_t bits, SerialParity parity, SerialStopBits stop, SerialFlowControl flow) {
        SerialOptions options{""};
        options.baudRate = baud;
        options.dataBits = bits;
        options.parity = parity;
        options.stopBits = stop;
        options.flowControl = flow;
        return options;
    };
    using P = SerialParity;
    using S = SerialStopBits;
    using F = SerialFlowControl;
    const Case cases[] = {
        {"115200 8N1", with(115200, 8, P::None, S::One, F::None), CS8, CREAD | CLOCAL, PARENB | CSTOPB | CRTSCTS, 0, 115200},
        {"7O2 xon/xoff", with(9600, 7, P::Odd, S::Two, F::XonXoff), CS7, PARENB | PARODD | CSTOPB, CMSPAR, IXON | IXOFF, 9600},
        {"1.5 stop bits as two, even", with(19200, 8, P::Even, S::OnePointFive, F::None), CS8, PARENB | CSTOPB, PARODD, 0, 19200},
        {"mark parity", with(9600, 8, P::Mark, S::One, F::None), CS8, PARENB | CMSPAR | PARODD, 0, 0, 9600},
        {"space parity, RTS/CTS", with(9600, 5, P::Space, S::One, F::RtsCts), CS5, PARENB | CMSPAR | CRTSCTS, PARODD, 0, 9600},
        {"exact rate 250000", with(250000, 8, P::None, S::One, F::None), CS8, 0, 0, 0, 250000},
        {"standard rate without a constant", with(14400, 6, P::None, S::One, F::None), CS6, 0, 0, 0, 14400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from settings a device may have had: everything set that must go.
        termios settings{};
        settings.c_cflag = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL | CIBAUD;
        settings.c_iflag = INPCK | ISTRIP | IXON | IXOFF | IXANY;
        settings.c_cc[VTIME] = 5;
        applySerialLineSettings(settings, c.options);
        EXPECT_EQ(settings.c_cflag & CSIZE, c.size);
        EXPECT_EQ(settings.c_cflag & (c.cflagSet | CREAD | CLOCAL), c.cflagSet | CREAD | CLOCAL);
        EXPECT_EQ(settings.c_cflag & (c.cflagClear | CIBAUD), 0u);
        EXPECT_TRUE(settings.c_cflag & HUPCL);        // left as it was
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY | INPCK | ISTRIP), c.iflagSet);
        EXPECT_EQ(settings.c_cc[VMIN], 1);
        EXPECT_EQ(settings.c_cc[VTIME], 0);

        // On a real device (a pseudo-terminal, which always keeps 8 bits without parity).
        PtyPair pty;
        SerialOptions options = c.options;
        options.portName = pty.slavePath();
        auto session = std::make_shared<SerialSession>(options);
        ASSERT_NO_THROW(session->connect());
        termios applied{};
        const int device = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(device, 0);
        ASSERT_EQ(::tcgetattr(device, &applied), 0);
        const tcflag_t kept = PARODD | CMSPAR | CSTOPB | CRTSCTS;
        EXPECT_EQ(applied.c_cflag & kept, c.cflagSet & kept);
        EXPECT_EQ(applied.c_iflag & (IXON | IXOFF), c.iflagSet);
        EXPECT_EQ(ostrel::sessions::test::exactOutputSpeed(device), c.speed);
        ::close(device);
        session->close();
    }
}

// A device keeps the input rate of its last user unless the open sets it: after a rate with no
// termios constant the input side stayed at that rate while the output side changed.
TEST(SerialSession, EveryOpenSetsBothDirectionsWhateverTheDeviceHeldBefore)
{
    PtyPair pty;
    for (const int64_t rate : {115200, 7200, 115200, 250000, 9600}) {
        SCOPED_TRACE(rate);
        SerialOptions options{pty.slavePath()};
        options.baudRate = rate;
        auto session = std::make_shared<SerialSession>(options);
        ASSERT_NO_THROW(session->connect());
        const int device = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(device, 0);
        EXPECT_EQ(ostrel::sessions::test::exactOutputSpeed(device), uint32_t(rate));
        EXPECT_EQ(ostrel::sessions::test::exactInputSpeed(device), uint32_t(rate));
        ::close(device);
        session->close();
    }
}

TEST(SerialSession, CarriesTextBothWaysAndReportsAVanishedDevice)
{
    PtyPair pty;
    auto session = std::make_shared<SerialSession>(SerialOptions{pty.slavePath()});
    SessionProbe probe;
    probe.attach(*session);
    session->connect();
    pty.closeSlave();               // only the session holds the device now
    ASSERT_TRUE(pty.write("boot: ok\r\n"));
    ASSERT_TRUE(probe.waitForOutput("boot: ok\r\n"));
    session->write("reset\r");
    EXPECT_EQ(pty.read(6), "reset\r");
    pty.closeMaster();              // the adapter is pulled
    ASSERT_TRUE(probe.waitForClosed());
    const auto event = probe.closedEvents()[0];
    EXPECT_EQ(event.reason, CloseReason::ConnectionLost);
    ASSERT_TRUE(event.error);
    // A hung-up terminal answers reads with end of input or an I/O error, depending on timing:
    // one sentence for both (the I/O error used to read "Input/output error").
    EXPECT_EQ(*event.error, "The serial device was disconnected.");
    for (const int error : {0, EIO, ENXIO, ENODEV})
        EXPECT_EQ(SerialSession::ended(error).error, "The serial device was disconnected.") << error;
    EXPECT_NE(SerialSession::ended(EACCES).error, "The serial device was disconnected.");
}

TEST(SerialSession, TwoSessionsTalkOverASocatLine)
{
    ChildProcess socat({"/usr/bin/socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"});
    const std::regex ptyLine("PTY is (/dev/pts/[0-9]+)");
    auto log = socat.waitForLog([&](const std::string& text) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), ptyLine), std::sregex_iterator()) >= 2
            && text.find("starting data transfer loop") != std::string::npos;
    }, 10s);
    ASSERT_TRUE(log) << socat.log();
    std::vector<std::string> paths;
    for (std::sregex_iterator it(log->begin(), log->end(), ptyLine), end; it != end; ++it)
        paths.push_back((*it)[1]);
    auto left = std::make_shared<SerialSession>(SerialOptions{paths[0]});
    auto right = std::make_shared<SerialSession>(SerialOptions{paths[1]});
    SessionProbe leftProbe, rightProbe;
    leftProbe.attach(*left);
    rightProbe.attach(*right);
    left->connect();
    right->connect();
    left->write("ping ✓");
    ASSERT_TRUE(rightProbe.waitForOutput("ping ✓")) << socat.log();
    right->write("pong");
    ASSERT_TRUE(leftProbe.waitForOutput("pong")) << socat.log();
    left->close();
    right->close();
    EXPECT_EQ(leftProbe.closedEvents(), std::vector<SessionClosed>{SessionClosed{CloseReason::UserClosed}});
}

TEST(SerialPorts, ListsLinuxSerialDevicesInNaturalOrder)
{
    const std::string folder = tempFolder();
    for (const char* name : {"ttyUSB10", "ttyUSB9", "ttyUSB1", "ttyACM0", "ttyS0", "sda", "tty0", "cu.usbserial-1"})
        std::ofstream(folder + "/" + name) << "";
    std::filesystem::create_directories(folder + "/serial/by-id");
    std::ofstream(folder + "/serial/by-id/usb-FTDI_FT232R-if00-port0") << "";
    // ttyS0 here is an ordinary file with no UART behind it, so it is left out.
    EXPECT_EQ(SerialPorts::list(folder), (std::vector<std::string>{
        folder + "/ttyACM0", folder + "/ttyUSB1", folder + "/ttyUSB9", folder + "/ttyUSB10",
        folder + "/serial/by-id/usb-FTDI_FT232R-if00-port0"}));
    EXPECT_TRUE(SerialPorts::list(folder + "/missing").empty());
    std::filesystem::remove_all(folder);
}

TEST(SerialPorts, ComparesNaturally)
{
    struct Case { const char* a; const char* b; int order; };
    const Case cases[] = {
        {"cu.debug", "cu.debug0", -1},
        {"cu.A1", "cu.a1", 0},
        {"ttyUSB9", "ttyUSB10", -1},
        {"ttyUSB10", "ttyUSB9", 1},
        {"ttyACM3", "ttyUSB0", -1},
        // A number that does not fit in 64 bits leaves the whole name as the stem.
        {"x99999999999999999999", "x1", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialPorts::compareNatural(c.a, c.b), c.order) << c.a << " " << c.b;
}
