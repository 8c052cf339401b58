// The end of a session as the screen shows it: the last line a telnet or raw TCP peer wrote
// before it closed is on screen, read back from the X server, and the "session ended" strip
// lies beside the output instead of over it.

#include "ComposedApp.h"

#include "OstrelTerminalView/CellMetrics.h"

#include <QDir>
#include <QLabel>
#include <QScreen>

#include <sys/socket.h>

namespace ostrel::app::test {
namespace {

using testsupport::Socket::connectLoopback;

constexpr const char* LastLine = "LAST-LINE-BEFORE-EXIT";

class SessionEnd : public ComposedApp {
protected:
    static terminal::TerminalView* viewOf(const std::shared_ptr<SessionTab>& tab)
    {
        return dynamic_cast<TabTerminalView&>(tab->view()).widget();
    }

    // The screen row (0 = top of the view) whose text holds the last line; -1 when none does.
    static int64_t rowOfLastLine(const terminal::TerminalEmulator& emulator)
    {
        for (int64_t row = 0; row < emulator.rows(); ++row) {
            const int64_t absolute = emulator.scrollbackCount() + row;
            if (emulator.textBetween(absolute, 0, absolute, emulator.cols()).find(LastLine) != std::string::npos)
                return row;
        }
        return -1;
    }

    // The part of the screen where the row's first characters are drawn, in screen pixels.
    static QRect textOfRow(terminal::TerminalView& view, int64_t row)
    {
        const QSizeF cell = view.cellSize();
        const QRect local(int(terminal::GridPad), int(terminal::GridPad + double(row) * cell.height()),
                          int(cell.width() * double(std::string_view(LastLine).size())), int(cell.height()));
        return QRect(view.mapToGlobal(local.topLeft()), local.size());
    }

    // How many pixels of that part, as the X server has them, are not the terminal's background.
    static int inkIn(terminal::TerminalView& view, const QRect& area)
    {
        const QImage shot = view.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        const QColor ground = QColor::fromRgba(view.appearanceSettings().background);
        int ink = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor seen = shot.pixelColor(x, y);
                if (std::abs(seen.red() - ground.red()) + std::abs(seen.green() - ground.green())
                        + std::abs(seen.blue() - ground.blue())
                    > 96)
                    ++ink;
            }
        return ink;
    }

    // The strip of the ended tab, in screen pixels.
    QRect strip() const
    {
        for (auto* label : windowed.window->findChildren<QLabel*>(QStringLiteral("statusText")))
            if (label->isVisible()) {
                QWidget* box = label->parentWidget();
                return QRect(box->mapToGlobal(QPoint(0, 0)), box->size());
            }
        return {};
    }

    void expectTheLastLineDrawn(const std::shared_ptr<SessionTab>& tab, const QString& shot)
    {
        ASSERT_TRUE(waitFor([&] { return tab->ended.get().has_value(); }, 30s));
        ASSERT_TRUE(waitFor([&] { return rowOfLastLine(*tab->emulator) >= 0; })) << screenText(*tab->emulator);
        auto* view = viewOf(tab);
        ASSERT_TRUE(waitFor([&] { return !strip().isEmpty(); }));
        // Waited for as the person waits; without a repaint it never comes.
        EXPECT_TRUE(waitFor([&] { return inkIn(*view, textOfRow(*view, rowOfLastLine(*tab->emulator))) > 20; }))
            << screenText(*tab->emulator);
        EXPECT_FALSE(strip().intersects(textOfRow(*view, rowOfLastLine(*tab->emulator))))
            << "the strip covers the last output";
        QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
        EXPECT_TRUE(view->screen()->grabWindow(windowed.window->winId()).save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/") + shot));
    }
};

TEST_F(SessionEnd, TheLastLineBeforeARawPeerClosesIsDrawnOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    // Writes one line and closes (the server keeps the descriptor until it stops).
    testsupport::TcpServer peer([](int fd) {
        testsupport::Socket::sendAll(fd, std::string(LastLine) + "\r\n");
        ::shutdown(fd, SHUT_RDWR);
    });
    signIn();
    windowed.window->move(0, 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    streamClient("device", "raw", peer.port());
    const auto tab = connectFromCard("device");
    ASSERT_TRUE(tab);
    expectTheLastLineDrawn(tab, QStringLiteral("session-ended-raw.png"));
}

TEST_F(SessionEnd, TheLastLineBeforeATelnetLoginEndsIsDrawnOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    const uint16_t port = closedPort();
    testsupport::ChildProcess telnetd(
        {"/bin/busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l", "/bin/sh"});
    ASSERT_TRUE(waitFor([&] {
        const int probe = connectLoopback(port);
        if (probe >= 0)
            ::close(probe);
        return probe >= 0;
    })) << telnetd.log();
    signIn();
    windowed.window->move(0, 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    streamClient("old-box", "telnet", port);
    const auto tab = connectFromCard("old-box");
    ASSERT_TRUE(tab && settled(tab));
    ASSERT_EQ(tab->ended.get(), std::nullopt) << tab->status.get()->text;
    // The shell prints the line and ends at once; the echo of the command holds the text too,
    // so the printed line is the one on a row of its own.
    type(tab, std::string("echo LAST-LINE-\"BEFORE\"-EXIT; exit").c_str());
    expectTheLastLineDrawn(tab, QStringLiteral("session-ended-telnet.png"));
}

} // namespace
} // namespace ostrel::app::test
