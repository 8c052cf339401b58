#include "Ostrel/Tabs/BenchWindow.h"

#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Demo/DemoContent.h"
#include "OstrelPlatform/Files.h"
#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include <charconv>

namespace ostrel::app {

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<BenchWindow>& current()
{
    static std::unique_ptr<BenchWindow> held;
    return held;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest text that reads back to the same double, always with a decimal point ("2.0").
std::string shortest(double value)
{
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> step)
{
    QTimer::singleShot(delay, context, std::move(step));
}

} // namespace

struct BenchWindow::Pass {
    std::string label;
    std::function<std::string()> unit;
    std::function<void(core::BenchRun)> done;
    Clock::time_point start;
    double bytes = 0;
};

void BenchWindow::run(const std::optional<std::string>& resultFile, Timing timing, std::function<void()> quit)
{
    current().reset(new BenchWindow(resultFile, timing, std::move(quit)));
    auto* window = current()->m_window.data();
    window->show();
    window->raise();
    window->activateWindow();
    BenchWindow* self = current().get();
    after(std::chrono::milliseconds(0), window, [self] { self->runAll(); });
}

BenchWindow* BenchWindow::running() { return current().get(); }

BenchWindow::BenchWindow(std::optional<std::string> resultFile, Timing timing, std::function<void()> quit)
    : m_resultFile(std::move(resultFile)), m_timing(timing), m_quit(std::move(quit))
{
    m_window = new QWidget();
    m_window->setWindowTitle("Ostrel renderer benchmark");
    m_window->resize(1200, 780);
    m_view = new terminal::TerminalView();
    m_view->resize(1200, 720);
    m_status = new QLabel("Starting…");
    m_status->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QFont font = m_status->font();
    font.setPointSizeF(11);
    m_status->setFont(font);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* stack = new QVBoxLayout(m_window);
    stack->setContentsMargins(0, 0, 0, 8);
    stack->setSpacing(8);
    m_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_status->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    stack->addWidget(m_view, 1);
    stack->addWidget(m_status, 0, Qt::AlignLeft);
    if (auto* screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
}

BenchWindow::~BenchWindow()
{
    if (m_window)
        m_window->deleteLater();
}

void BenchWindow::runAll()
{
    after(m_timing.firstPause, m_window, [this] {
        header();
        emulatorOnly();
        runVisible("Scrolling flood", [this] { return m_listing; }, [this](core::BenchRun flood) {
            m_flood = flood;
            auto tick = std::make_shared<int>(0);
            runVisible(
                "Full-screen repaint",
                [this, tick] {
                    const auto& emulator = *m_view->emulator();
                    return core::DemoContent::fullScreenFrame(static_cast<int>(emulator.cols()),
                                                              static_cast<int>(emulator.rows()), (*tick)++);
                },
                [this](core::BenchRun full) {
                    m_full = full;
                    finish();
                });
        });
    });
}

void BenchWindow::header()
{
    const auto& emulator = *m_view->emulator();
    m_report += "Ostrel renderer benchmark  ";
    m_report += QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm").toStdString();
    m_report += "\n";
    const QRect frame = m_window->frameGeometry();
    m_report += fmt::format("Terminal {} x {} cells, window {} x {}, scale {}\n\n", emulator.cols(), emulator.rows(),
                            frame.width(), frame.height(), shortest(m_window->devicePixelRatioF()));
}

void BenchWindow::emulatorOnly()
{
    m_listing = core::DemoContent::listingChunk();
    const auto& shown = *m_view->emulator();
    terminal::TerminalEmulator alone(shown.cols(), shown.rows());
    double bytes = 0;
    const auto start = Clock::now();
    const double limit = std::chrono::duration<double>(m_timing.emulatorPass).count();
    while (secondsSince(start) < limit) {
        alone.feed(m_listing);
        bytes += static_cast<double>(m_listing.size());
    }
    m_emulatorMbps = bytes / 1e6 / secondsSince(start);
    m_report += fmt::format("Emulator only          {:8.1f} MB/s\n", m_emulatorMbps);
}

void BenchWindow::runVisible(std::string label, std::function<std::string()> unit,
                             std::function<void(core::BenchRun)> done)
{
    m_status->setText(views::q(label + "…"));
    const auto& shown = *m_view->emulator();
    m_view->attach(std::make_shared<terminal::TerminalEmulator>(shown.cols(), shown.rows()));
    auto pass = std::make_shared<Pass>(Pass{std::move(label), std::move(unit), std::move(done), {}, 0});
    after(m_timing.passPause, m_window, [this, pass] {
        m_view->resetRenderStats();
        pass->start = Clock::now();
        burst(pass);
    });
}

void BenchWindow::burst(const std::shared_ptr<Pass>& pass)
{
    if (secondsSince(pass->start) >= m_timing.secondsPerRun) {
        const double elapsed = secondsSince(pass->start);
        const auto frames = static_cast<double>(m_view->renderCount());
        core::BenchRun run;
        run.mbPerSec = pass->bytes / 1e6 / elapsed;
        run.fps = frames / elapsed;
        run.avgMs = frames > 0 ? m_view->renderSecondsTotal() / frames * 1000 : 0;
        run.maxMs = m_view->renderSecondsMax() * 1000;
        m_report += core::Bench::line(pass->label, run) + "\n";
        pass->done(run);
        return;
    }
    const auto start = Clock::now();
    const double limit = std::chrono::duration<double>(m_timing.burst).count();
    auto& emulator = *m_view->emulator();
    while (secondsSince(start) < limit) {
        const std::string text = pass->unit();
        emulator.feed(text);
        pass->bytes += static_cast<double>(text.size());
    }
    // The sleep between bursts is when the view draws.
    m_view->update();
    after(m_timing.rest, m_window, [this, pass] { burst(pass); });
}

void BenchWindow::finish()
{
    m_report += "\n" + core::Bench::verdict(m_emulatorMbps, m_flood, m_full) + "\n";
    m_status->setText(views::q(m_report));
    m_finished = true;
    if (!m_resultFile)
        return;
    try {
        platform::Files::writeAtomic(*m_resultFile, std::string_view(m_report));
    } catch (const std::exception&) {
        // The report stays in the window; the run still ends.
    }
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
}

} // namespace ostrel::app
