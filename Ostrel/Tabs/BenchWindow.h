#pragma once
// The renderer benchmark of "--bench": a window with a terminal view and a status line that
// runs three timed passes on the main thread (the emulator alone, a scrolling flood and
// full-screen repaints through the view), shows the report and, with a result file, writes it
// there and quits. The passes feed in short bursts with sleeps between them, which is when the
// view draws. Main thread only; the current run is kept alive by `running()`.

#include "OstrelAppCore/Bench/Bench.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace ostrel::terminal {
class TerminalView;
}

namespace ostrel::app {

// Lengths of the benchmark's pauses and passes; tests shorten them.
struct BenchTiming {
    std::chrono::milliseconds firstPause{400};
    std::chrono::milliseconds emulatorPass{1500};
    std::chrono::milliseconds passPause{100};
    std::chrono::milliseconds burst{6};
    std::chrono::milliseconds rest{4};
    double secondsPerRun = 4;
};

class BenchWindow {
public:
    using Timing = BenchTiming;

    // Starts a run and returns at once. `quit` ends the application after a run with a
    // result file; empty, the application is asked to quit.
    static void run(const std::optional<std::string>& resultFile, Timing timing = {},
                    std::function<void()> quit = {});
    static BenchWindow* running();

    ~BenchWindow();
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;

    QWidget* window() const { return m_window; }
    terminal::TerminalView* view() const { return m_view; }
    QLabel* status() const { return m_status; }
    const std::string& report() const { return m_report; }
    bool finished() const { return m_finished; }

private:
    struct Pass;

    BenchWindow(std::optional<std::string> resultFile, Timing timing, std::function<void()> quit);
    void runAll();
    void header();
    void emulatorOnly();
    void runVisible(std::string label, std::function<std::string()> unit, std::function<void(core::BenchRun)> done);
    void burst(const std::shared_ptr<Pass>& pass);
    void finish();

    QPointer<QWidget> m_window;
    terminal::TerminalView* m_view;
    QLabel* m_status;
    std::optional<std::string> m_resultFile;
    std::string m_report;
    Timing m_timing;
    std::function<void()> m_quit;
    std::string m_listing;
    double m_emulatorMbps = 0;
    core::BenchRun m_flood;
    core::BenchRun m_full;
    bool m_finished = false;
};

} // namespace ostrel::app
