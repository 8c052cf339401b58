// The terminal view drawing a full 200 x 50 screen whose coloured text changes every frame,
// as a flood of output makes it: per-frame time from the view's own render statistics, median
// and worst over the frames; the target is a median of 3 ms and a worst frame of 8 ms. The
// outside reference draws the same screen with Qt's own text layout (one QPainter::drawText per
// run of one colour, backgrounds filled the same way) into the same kind of picture; the ratio
// says what the view's glyph runs from a table buy over it. Beside each figure: the 90th
// percentile, the frame's own processor time (which a busy machine's other work does not
// stretch, as it does the wall-clock worst), how often the scheduler took the processor away
// during a frame, and the machine's load. The targets are judged on both clocks: the
// processor time is the drawing work, the wall clock what a person waits.

#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include "Summary.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

using namespace ostrel::terminal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Cols = 200;
constexpr int Rows = 50;
constexpr int Frames = 240;

// One full screen: every row a mix of coloured words, shifted by the frame number.
std::string screenFor(int frame)
{
    static const char* const words[] = {"build", "src/", "main.cpp", "error:", "warning", "ok", "[42%]", "-> ", "0x1f3a"};
    std::string out = "\x1b[H";
    for (int row = 0; row < Rows; ++row) {
        int col = 0;
        int k = frame + row * 7;
        while (col < Cols - 12) {
            const int colour = 31 + (k % 7);
            const bool bold = k % 5 == 0;
            const bool background = k % 11 == 0;
            out += "\x1b[" + std::string(bold ? "1;" : "") + std::to_string(colour)
                + (background ? ";44" : "") + "m";
            const std::string word = words[k % 9];
            out += word + " ";
            col += static_cast<int>(word.size()) + 1;
            ++k;
        }
        out += "\x1b[0m\x1b[K";
        if (row + 1 < Rows)
            out += "\r\n";
    }
    return out;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile90(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() * 9 / 10];
}

double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// How many times the scheduler has taken the processor from this thread while it could run.
long preemptions()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

const char* verdict(double value, double target) { return value <= target ? "met" : "NOT met"; }

std::string machineLoad()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[128];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f (1, 5, 15 min) on %u cores", one, five, fifteen,
                  std::thread::hardware_concurrency());
    return text;
}

// Qt's text layout over the same cells: backgrounds in runs, one drawText per run of one
// foreground and attribute set.
void drawReference(QPainter& painter, const TerminalEmulator& emu, const TerminalAppearance& look, const QFont& font,
                   double cw, double ch, double baselineOffset)
{
    painter.fillRect(QRect(0, 0, painter.device()->width(), painter.device()->height()), QColor::fromRgba(look.background));
    painter.setFont(font);
    for (int64_t row = 0; row < emu.rows(); ++row) {
        const Line& line = emu.line(emu.scrollbackCount() + row);
        const double y = 4 + static_cast<double>(row) * ch;
        const size_t n = std::min<size_t>(line.size(), static_cast<size_t>(emu.cols()));
        for (size_t j = 0; j < n;) {
            const CellColourPair first = cellColours(line[j], look, nullptr);
            size_t end = j + 1;
            QString text = QString(QChar(static_cast<char16_t>(line[j].ch)));
            while (end < n && line[end].attr == line[j].attr && cellColours(line[end], look, nullptr) == first) {
                text.append(QChar(static_cast<char16_t>(line[end].ch)));
                ++end;
            }
            if (first.bg != look.background)
                painter.fillRect(QRectF(4 + static_cast<double>(j) * cw, y, static_cast<double>(end - j) * cw, ch),
                                 QColor::fromRgba(first.bg));
            painter.setPen(QColor::fromRgba(first.fg));
            painter.drawText(QPointF(4 + static_cast<double>(j) * cw, y + baselineOffset), text);
            j = end;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    TerminalView view;
    const QSizeF cell = view.cellSize();
    view.resize(static_cast<int>(8 + Cols * cell.width() + 1), static_cast<int>(8 + Rows * cell.height() + 1));
    view.show();
    QCoreApplication::processEvents();
    TerminalEmulator& emu = *view.emulator();
    if (emu.cols() != Cols || emu.rows() != Rows) {
        std::fprintf(stderr, "the view fitted %lldx%lld, not %dx%d\n", static_cast<long long>(emu.cols()),
                     static_cast<long long>(emu.rows()), Cols, Rows);
        return 1;
    }
    QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);

    // Warm the glyph caches once, then time each frame on its own.
    emu.feed(screenFor(0));
    view.render(&target);
    const std::string loadBefore = machineLoad();
    std::vector<double> ours, oursCpu;
    std::vector<long> switchedOut;
    for (int frame = 1; frame <= Frames; ++frame) {
        emu.feed(screenFor(frame));
        view.resetRenderStats();
        const long preemptedBefore = preemptions();
        const double cpuStart = threadMilliseconds();
        view.render(&target);
        oursCpu.push_back(threadMilliseconds() - cpuStart);
        switchedOut.push_back(preemptions() - preemptedBefore);
        ours.push_back(view.renderSecondsTotal() * 1000);
    }

    const TerminalAppearance look = view.appearanceSettings();
    const QFont font = TerminalView::baseFont(look.fontFamily, look.fontSize);
    const double baseline = view.metrics().lineExtra + view.metrics().ascent;
    std::vector<double> reference;
    for (int frame = 1; frame <= Frames; ++frame) {
        emu.feed(screenFor(frame));
        QPainter painter(&target);
        const auto start = Clock::now();
        drawReference(painter, emu, look, font, cell.width(), cell.height(), baseline);
        painter.end();
        reference.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const double ourMedian = median(ours);
    const auto worstFrame = std::max_element(ours.begin(), ours.end());
    const double ourWorst = *worstFrame;
    const size_t worstAt = static_cast<size_t>(worstFrame - ours.begin());
    const double cpuMedian = median(oursCpu);
    const double cpuWorst = *std::max_element(oursCpu.begin(), oursCpu.end());
    const long framesPreempted = std::count_if(switchedOut.begin(), switchedOut.end(), [](long n) { return n > 0; });
    long timesPreempted = 0;
    for (long n : switchedOut)
        timesPreempted += n;
    const double refMedian = median(reference);
    const double refWorst = *std::max_element(reference.begin(), reference.end());
    std::printf("full %dx%d screen of changing coloured text, %d frames; machine load %s\n", Cols, Rows, Frames,
                loadBefore.c_str());
    std::printf("  TerminalView            median %7.2f ms/frame  90%% %7.2f  worst %7.2f ms/frame  (target: median 3 ms, worst 8 ms)\n",
                ourMedian, percentile90(ours), ourWorst);
    std::printf("    its processor time    median %7.2f ms/frame  90%% %7.2f  worst %7.2f ms/frame  (the drawing work)\n",
                cpuMedian, percentile90(oursCpu), cpuWorst);
    std::printf("    switched out          in %ld of %d frames, %ld times in all; the worst wall-clock frame had %.2f ms of\n"
                "                          its own processor time and was switched out %ld time%s\n",
                framesPreempted, Frames, timesPreempted, oursCpu[worstAt], switchedOut[worstAt],
                switchedOut[worstAt] == 1 ? "" : "s");
    std::printf("    targets               by processor time: median %s, worst %s; by wall clock: median %s, worst %s\n",
                verdict(cpuMedian, 3), verdict(cpuWorst, 8), verdict(ourMedian, 3), verdict(ourWorst, 8));
    std::printf("  Qt drawText per run     median %7.2f ms/frame  90%% %7.2f  worst %7.2f ms/frame\n", refMedian,
                percentile90(reference), refWorst);
    std::printf("  machine load at the end %s\n", machineLoad().c_str());
    std::printf("  ratio (reference / view, median) %.2fx\n", refMedian / ourMedian);
    ostrel::bench::summaryLine("terminal frame, median", "Qt drawText per run", refMedian / ourMedian);
    return 0;
}
