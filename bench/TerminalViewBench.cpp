// The terminal view's frames as a person gets them: a 200 x 50 view in a real window (on the X
// server when there is a display, else on the offscreen platform), changed the ways a session
// changes it, each frame drawn by the view's own update road (its 60 Hz tick comparing rows,
// moving scrolled pixels, repainting what differs) into the window's backing store. A frame
// is the view's paint for one update: wall-clock and the thread's own processor time side by
// side, the rows it drew, and how often the scheduler took the processor away during it. The
// window system's own time (handing the picture to the X server, the server drawing it) lies
// outside the paint and is not counted.
//
// The kinds of frame:
//   first frame     the first paint of the process's first view, a full screen of coloured
//                   text in all four faces (measured once; printed apart, counted in the worst)
//   full screen     a program redrawing the whole screen each frame (every row changes)
//   output          a flood of coloured output, 1 to 6 new lines a frame (a scroll)
//   selection       a mouse drag growing a selection across the rows
//   scroll back     the wheel moving the view through the scrollback, 3 lines a notch
//   resize          the window growing and shrinking by a cell (the grid reflows)
// The target is a median of 3 ms for every kind and a worst frame of 8 ms over all of them,
// judged on both clocks and printed with the machine's load. The outside reference draws the
// full-screen kind with Qt's own text layout (one QPainter::drawText per run of one colour,
// backgrounds filled the same way) into a picture of the same size.

#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include "Summary.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace ostrel::terminal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Cols = 200;
constexpr int Rows = 50;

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

// How many pages this thread touched for the first time (memory the system had yet to hand over).
long pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

struct Frame {
    double wall = 0;
    double cpu = 0;
    long preempted = 0;
    int64_t rows = 0;
    long faults = 0;
};

// The view with a clock around each paint it is asked for.
class TimedView : public TerminalView {
public:
    std::vector<Frame> paints;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        const long preemptedBefore = preemptions();
        const long faultsBefore = pageFaults();
        const double cpuStart = threadMilliseconds();
        const auto start = Clock::now();
        TerminalView::paintEvent(event);
        paints.push_back({std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                          threadMilliseconds() - cpuStart, preemptions() - preemptedBefore, rowsDrawnLast(),
                          pageFaults() - faultsBefore});
    }
};

const char* const Words[] = {"build", "src/", "main.cpp", "error:", "warning", "ok", "[42%]", "-> ", "0x1f3a"};

// One row of coloured words, different for each k.
std::string lineFor(int k, int width)
{
    std::string out;
    int col = 0;
    while (col < width - 12) {
        const int colour = 31 + (k % 7);
        const bool bold = k % 5 == 0;
        const bool italic = k % 13 == 0;
        const bool background = k % 11 == 0;
        out += "\x1b[" + std::string(bold ? "1;" : "") + (italic ? "3;" : "") + std::to_string(colour)
            + (background ? ";44" : "") + "m";
        const std::string word = Words[k % 9];
        out += word + " ";
        col += static_cast<int>(word.size()) + 1;
        ++k;
    }
    return out + "\x1b[0m\x1b[K";
}

// One full screen, every row a mix of coloured words, shifted by the frame number.
std::string screenFor(int frame)
{
    std::string out = "\x1b[H";
    for (int row = 0; row < Rows; ++row) {
        out += lineFor(frame + row * 7, Cols);
        if (row + 1 < Rows)
            out += "\r\n";
    }
    return out;
}

double percentile(std::vector<double> values, double at)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(static_cast<double>(values.size()) * at))];
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// Runs the event loop until the view has painted after `change`, then a little longer for a
// paint that belongs to the same update; the paints it made are one frame.
bool frameAfter(TimedView& view, const std::function<void()>& change, Frame& frame)
{
    const size_t before = view.paints.size();
    change();
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (view.paints.size() == before) {
        if (Clock::now() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);   // the view's tick wakes it
    }
    QCoreApplication::processEvents();
    frame = {};
    for (size_t i = before; i < view.paints.size(); ++i) {
        frame.wall += view.paints[i].wall;
        frame.cpu += view.paints[i].cpu;
        frame.preempted += view.paints[i].preempted;
        frame.rows += view.paints[i].rows;
        frame.faults += view.paints[i].faults;
    }
    return true;
}

struct Kind {
    const char* name;
    std::vector<Frame> frames;
};

// The frames with the longest wall-clock time, with their kind and what they did.
void printWorst(const Frame& first, const std::vector<Kind>& kinds, size_t count)
{
    struct Entry {
        const char* kind;
        size_t index;
        Frame frame;
    };
    std::vector<Entry> all{{"first frame", 0, first}};
    for (const Kind& kind : kinds)
        for (size_t i = 0; i < kind.frames.size(); ++i)
            all.push_back({kind.name, i, kind.frames[i]});
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.frame.wall > b.frame.wall; });
    std::printf("  the %zu longest frames:\n", std::min(count, all.size()));
    for (size_t i = 0; i < count && i < all.size(); ++i)
        std::printf("    %-12s #%-4zu wall %6.2f ms  cpu %6.2f ms  %3lld rows  switched out %ld times  %ld new pages\n",
                    all[i].kind, all[i].index, all[i].frame.wall, all[i].frame.cpu,
                    static_cast<long long>(all[i].frame.rows), all[i].frame.preempted, all[i].frame.faults);
}

void mouse(QWidget& view, QEvent::Type type, QPointF at, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, at, view.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &event);
}

void wheel(QWidget& view, int notches)
{
    const QPointF at(view.width() / 2.0, view.height() / 2.0);
    QWheelEvent event(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &event);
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
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const size_t framesPerKind = ostrel::bench::envNumber("OSTREL_BENCH_FRAMES", 240);
    const std::string loadBefore = ostrel::bench::machineLoad();

    // The view is made, filled and shown as a session's first tab is; its first paint is the
    // process's first frame.
    const auto madeStart = Clock::now();
    TimedView view;
    TerminalAppearance look = view.appearanceSettings();
    look.cursorBlink = false;   // a blinking cursor would add frames of its own
    view.setAppearanceSettings(look);
    const double madeMs = std::chrono::duration<double, std::milli>(Clock::now() - madeStart).count();
    const QSizeF cell = view.cellSize();
    const QSize full(static_cast<int>(8 + Cols * cell.width() + 1), static_cast<int>(8 + Rows * cell.height() + 1));
    view.resize(full);
    TerminalEmulator& emu = *view.emulator();
    emu.resize(Cols, Rows);
    emu.feed(screenFor(0));
    // Showing the window is timed too: the view takes its backing store's memory then.
    Frame shown;
    Frame first;
    const auto show = [&] {
        const long faultsBefore = pageFaults();
        const double cpuStart = threadMilliseconds();
        const auto start = Clock::now();
        view.show();
        shown = {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                 threadMilliseconds() - cpuStart, 0, 0, pageFaults() - faultsBefore};
    };
    if (!frameAfter(view, show, first)) {
        std::fprintf(stderr, "the view never painted\n");
        return 1;
    }
    if (emu.cols() != Cols || emu.rows() != Rows) {
        std::fprintf(stderr, "the view fitted %lldx%lld, not %dx%d\n", static_cast<long long>(emu.cols()),
                     static_cast<long long>(emu.rows()), Cols, Rows);
        return 1;
    }

    std::vector<Kind> kinds;
    // OSTREL_BENCH_KINDS="full screen,resize" times only those kinds, for a profile of one.
    const char* chosen = std::getenv("OSTREL_BENCH_KINDS");
    const auto run = [&](const char* name, const std::function<void(int)>& change) {
        if (chosen && *chosen && std::string(chosen).find(name) == std::string::npos)
            return;
        Kind kind{name, {}};
        for (size_t i = 0; i < framesPerKind; ++i) {
            Frame frame;
            if (!frameAfter(view, [&] { change(static_cast<int>(i)); }, frame)) {
                std::fprintf(stderr, "%s: frame %zu was never painted\n", name, i);
                std::exit(1);
            }
            kind.frames.push_back(frame);
        }
        kinds.push_back(std::move(kind));
    };

    run("full screen", [&](int i) { emu.feed(screenFor(i + 1)); });
    int written = 0;
    run("output", [&](int i) {
        std::string out;
        for (int n = 0; n < 1 + i % 6; ++n)
            out += "\r\n" + lineFor(++written * 3, Cols);
        emu.feed(out);
    });
    const double ch = cell.height();
    const double cw = cell.width();
    mouse(view, QEvent::MouseButtonPress, QPointF(4 + 3 * cw, 4 + 0.5 * ch), Qt::LeftButton);
    run("selection", [&](int i) {
        const int row = i % (2 * Rows) < Rows ? i % Rows : Rows - 1 - i % Rows;
        mouse(view, QEvent::MouseMove, QPointF(4 + (7 + 13 * i % 180) * cw, 4 + (row + 0.5) * ch), Qt::LeftButton);
    });
    mouse(view, QEvent::MouseButtonRelease, QPointF(4 + 3 * cw, 4 + 0.5 * ch), Qt::NoButton);
    mouse(view, QEvent::MouseButtonPress, QPointF(4 + 3 * cw, 4 + 0.5 * ch), Qt::LeftButton);   // a click clears it
    mouse(view, QEvent::MouseButtonRelease, QPointF(4 + 3 * cw, 4 + 0.5 * ch), Qt::NoButton);
    run("scroll back", [&](int i) { wheel(view, i % 40 < 20 ? 1 : -1); });
    run("resize", [&](int i) {
        const int cells = i % 2 ? 0 : 1;
        view.resize(full.width() - static_cast<int>(cells * cw), full.height() - static_cast<int>(cells * ch));
    });

    // The reference, on the full-screen kind's screens.
    const QFont font = TerminalView::baseFont(look.fontFamily, look.fontSize);
    const double baseline = view.metrics().lineExtra + view.metrics().ascent;
    view.resize(full);
    QCoreApplication::processEvents();
    QImage target(full, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> reference;
    // OSTREL_BENCH_OURS_ONLY=1 leaves the reference out, for a profile of the view alone.
    const size_t referenceFrames = ostrel::bench::envNumber("OSTREL_BENCH_OURS_ONLY", 0) ? 1 : framesPerKind;
    for (size_t frame = 1; frame <= referenceFrames; ++frame) {
        emu.feed(screenFor(static_cast<int>(frame)));
        QPainter painter(&target);
        const auto start = Clock::now();
        drawReference(painter, emu, look, font, cw, ch, baseline);
        painter.end();
        reference.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    std::printf("terminal view, %dx%d cells, %zu frames of each kind on the %s platform; machine load %s\n", Cols, Rows,
                framesPerKind, QGuiApplication::platformName().toUtf8().constData(), loadBefore.c_str());
    std::printf("  the view made and its caches warmed in %.2f ms, before its first frame\n", madeMs);
    std::printf("  the window shown in %.2f ms wall, %.2f ms cpu, %ld new pages, before its first frame\n", shown.wall,
                shown.cpu, shown.faults);
    std::printf("  %-12s %6s %5s | %-24s | %-24s | %s\n", "kind", "frames", "rows", "wall ms: median 90% worst",
                "cpu ms: median 90% worst", "switched out");
    double worstWall = first.wall;
    double worstCpu = first.cpu;
    bool mediansWall = true;
    bool mediansCpu = true;
    std::printf("  %-12s %6d %5lld | %7.2f %7.2f %7.2f  | %7.2f %7.2f %7.2f  | %ld times\n", "first frame", 1,
                static_cast<long long>(first.rows), first.wall, first.wall, first.wall, first.cpu, first.cpu, first.cpu,
                first.preempted);
    double fullMedian = 0;
    for (const Kind& kind : kinds) {
        std::vector<double> wall, cpu;
        double rows = 0;
        long framesOut = 0;
        for (const Frame& f : kind.frames) {
            wall.push_back(f.wall);
            cpu.push_back(f.cpu);
            rows += static_cast<double>(f.rows);
            framesOut += f.preempted > 0;
        }
        const double wallMedian = percentile(wall, 0.5);
        const double cpuMedian = percentile(cpu, 0.5);
        const double wallWorst = *std::max_element(wall.begin(), wall.end());
        const double cpuWorst = *std::max_element(cpu.begin(), cpu.end());
        if (std::string(kind.name) == "full screen")
            fullMedian = wallMedian;
        worstWall = std::max(worstWall, wallWorst);
        worstCpu = std::max(worstCpu, cpuWorst);
        mediansWall = mediansWall && wallMedian <= 3;
        mediansCpu = mediansCpu && cpuMedian <= 3;
        std::printf("  %-12s %6zu %5.1f | %7.2f %7.2f %7.2f  | %7.2f %7.2f %7.2f  | in %ld frames\n", kind.name,
                    kind.frames.size(), rows / static_cast<double>(kind.frames.size()), wallMedian,
                    percentile(wall, 0.9), wallWorst, cpuMedian, percentile(cpu, 0.9), cpuWorst, framesOut);
    }
    std::printf("  targets (median 3 ms for every kind, worst 8 ms): wall clock: medians %s, worst %.2f ms %s;\n"
                "                                                   processor time: medians %s, worst %.2f ms %s\n",
                verdict(mediansWall), worstWall, verdict(worstWall <= 8), verdict(mediansCpu), worstCpu,
                verdict(worstCpu <= 8));
    printWorst(first, kinds, 6);
    const double refMedian = percentile(reference, 0.5);
    std::printf("  Qt drawText per run, full screen: median %.2f ms, 90%% %.2f, worst %.2f\n", refMedian,
                percentile(reference, 0.9), *std::max_element(reference.begin(), reference.end()));
    std::printf("  machine load at the end %s\n", ostrel::bench::machineLoad().c_str());
    std::printf("  ratio (reference / view, full-screen median) %.2fx\n", refMedian / fullMedian);
    ostrel::bench::summaryLine("terminal frame, full screen median", "Qt drawText per run", refMedian / fullMedian);
    return 0;
}
