// Throughput of the terminal emulator on generated program output (plain text, dense SGR
// colour, cursor-heavy full-screen redraws, wide and combining UTF-8, a mix of them) and on
// recorded real-program output, each stream seeded and tens of MB. In the same run the same
// bytes go into Debian's libvterm (libvterm-dev) on a screen of the same size, with a host
// that keeps a 5,000-line scrollback as ours does, and into tmux (a detached 80x24 pane
// with the same history limit, timed from start to an end marker, less the time of an
// empty stream). Prints MB/s for each, the ratios, and the bytes a scrollback line takes.

#include "OstrelTerminal/Utf8.h"
#include "OstrelTerminal/TerminalEmulator.h"

#include "Summary.h"

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ostrel::terminal::Cell;
using ostrel::terminal::Line;
using ostrel::terminal::TerminalEmulator;

constexpr int Cols = 80;
constexpr int Rows = 24;
constexpr size_t Chunk = 64 * 1024;  // what a session's reader hands over at most

size_t streamBytes()
{
    const char* mb = std::getenv("OSTREL_BENCH_MB");
    return (mb ? std::strtoul(mb, nullptr, 10) : 24) * 1024 * 1024;
}

// xorshift64*: the same streams on every machine and library.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 2685821657736338717ull;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

private:
    uint64_t m_state;
};

using ostrel::terminal::appendUtf8;

const char* const Words[] = {"the", "build", "failed", "in", "src/main.cpp:42:", "warning:", "unused", "variable",
                             "drwxr-xr-x", "root", "4096", "Dec", "19", "04:21", "README.md", "make[2]:",
                             "Entering", "directory", "'/src/build'", "[ 42%]", "Linking", "CXX", "executable",
                             "OK", "--", "ssh", "connection", "established", "user@host:~$", "ls", "-la"};

void word(std::string& out, Random& r) { out += Words[r.below(static_cast<int>(std::size(Words)))]; }

std::string plainText(Random& r, size_t size)
{
    std::string out;
    while (out.size() < size) {
        int length = 10 + r.below(140);  // some lines wrap
        size_t start = out.size();
        while (out.size() - start < static_cast<size_t>(length)) {
            word(out, r);
            out += ' ';
        }
        out += "\r\n";
    }
    return out;
}

void sgr(std::string& out, Random& r)
{
    switch (r.below(6)) {
    case 0: out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m"; break;
    case 1: out += "\x1b[48;5;" + std::to_string(r.below(256)) + "m"; break;
    case 2:
        out += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) + ";" +
               std::to_string(r.below(256)) + "m";
        break;
    case 3: out += "\x1b[" + std::to_string(30 + r.below(8)) + ";" + std::to_string(40 + r.below(8)) + "m"; break;
    case 4: out += r.below(2) ? "\x1b[1;4m" : "\x1b[22;24;7m"; break;
    default: out += "\x1b[0m"; break;
    }
}

std::string denseSgr(Random& r, size_t size)
{
    std::string out;
    int column = 0;
    while (out.size() < size) {
        sgr(out, r);
        int n = 1 + r.below(4);
        for (int i = 0; i < n; ++i)
            out += static_cast<char>('a' + r.below(26));
        column += n;
        if (column >= 76) {
            out += "\x1b[0m\r\n";
            column = 0;
        }
    }
    return out;
}

std::string fullScreenRedraws(Random& r, size_t size)
{
    std::string out = "\x1b[?1049h";
    while (out.size() < size) {
        out += r.below(8) == 0 ? "\x1b[H\x1b[2J" : "\x1b[H";
        out += "\x1b[?25l";
        for (int update = 0; update < 30; ++update) {
            out += "\x1b[" + std::to_string(1 + r.below(Rows)) + ";" + std::to_string(1 + r.below(Cols)) + "H";
            if (r.below(3) == 0)
                out += "\x1b[K";
            if (r.below(2) == 0)
                sgr(out, r);
            int n = 3 + r.below(30);
            for (int i = 0; i < n; ++i)
                out += static_cast<char>('!' + r.below(94));
            switch (r.below(12)) {
            case 0: out += "\x1b[5;20r\x1b[20;1H\n\n\x1b[r"; break;
            case 1: out += "\x1b[3;1H\x1b[2L"; break;
            case 2: out += "\x1b[3;1H\x1b[2M"; break;
            case 3: out += "\x1b[4P\x1b[3@"; break;
            case 4: out += "\x1b[H\x1bM"; break;
            default: break;
            }
        }
        out += "\x1b[0m\x1b[24;1H\x1b[?25h";
    }
    out += "\x1b[?1049l";
    return out;
}

std::string wideAndCombining(Random& r, size_t size)
{
    std::string out;
    int column = 0;
    while (out.size() < size) {
        switch (r.below(5)) {
        case 0: appendUtf8(out, 0x4E00 + r.below(0x5000)); column += 2; break;  // CJK
        case 1: appendUtf8(out, 0x1F600 + r.below(0x50)); column += 2; break;   // emoji
        case 2:
            appendUtf8(out, 'a' + r.below(26));
            appendUtf8(out, 0x0300 + r.below(0x70));  // a combining mark
            ++column;
            break;
        case 3: appendUtf8(out, 0x0410 + r.below(0x40)); ++column; break;  // Cyrillic
        default: out += ' '; ++column; break;
        }
        if (column >= 70 + r.below(20)) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

std::string mixed(size_t size)
{
    Random a(11), b(12), c(13), d(14);
    std::string out;
    while (out.size() < size) {
        out += plainText(a, 4096);
        out += denseSgr(b, 4096);
        out += fullScreenRedraws(c, 4096);
        out += wideAndCombining(d, 4096);
    }
    return out;
}

std::string recorded(size_t size)
{
    std::string one;
    for (const char* name : {"shell-session.bin", "ls-color.bin", "vi-edit.bin"}) {
        std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/OstrelTerminal/tests/fixtures/" + name, std::ios::binary);
        one.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (one.empty())
        return one;
    std::string out;
    while (out.size() < size)
        out += one;
    return out;
}

struct Stream {
    const char* name;
    std::string bytes;
};

const std::vector<Stream>& streams()
{
    static const std::vector<Stream> all = [] {
        size_t size = streamBytes();
        Random r1(1), r2(2), r3(3), r4(4);
        return std::vector<Stream>{
            {"plain", plainText(r1, size)},
            {"sgr", denseSgr(r2, size)},
            {"cursor", fullScreenRedraws(r3, size)},
            {"unicode", wideAndCombining(r4, size)},
            {"mixed", mixed(size)},
            {"recorded", recorded(size)},
        };
    }();
    return all;
}

template <typename Feed>
void feedInChunks(const std::string& bytes, Feed&& feed)
{
    for (size_t at = 0; at < bytes.size(); at += Chunk)
        feed(bytes.data() + at, std::min(Chunk, bytes.size() - at));
}

void BM_Ostrel(benchmark::State& state, const Stream* stream)
{
    for (auto _ : state) {
        TerminalEmulator emulator(Cols, Rows);
        feedInChunks(stream->bytes, [&](const char* p, size_t n) { emulator.feed(std::string_view(p, n)); });
        benchmark::DoNotOptimize(emulator.version());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream->bytes.size()));
}

// What a libvterm host must do for scrollback: keep the lines it is handed.
struct VtermHistory {
    std::vector<std::vector<VTermScreenCell>> lines = std::vector<std::vector<VTermScreenCell>>(5000);
    size_t next = 0;

    static int push(int cols, const VTermScreenCell* cells, void* user)
    {
        auto* self = static_cast<VtermHistory*>(user);
        self->lines[self->next].assign(cells, cells + cols);
        self->next = (self->next + 1) % self->lines.size();
        return 1;
    }
};

void BM_Libvterm(benchmark::State& state, const Stream* stream)
{
    for (auto _ : state) {
        VtermHistory history;
        VTerm* vt = vterm_new(Rows, Cols);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, [](const char*, size_t, void*) {}, nullptr);
        VTermScreen* screen = vterm_obtain_screen(vt);
        vterm_screen_enable_altscreen(screen, 1);
        VTermScreenCallbacks callbacks{};
        callbacks.sb_pushline = &VtermHistory::push;
        vterm_screen_set_callbacks(screen, &callbacks, &history);
        vterm_screen_reset(screen, 1);
        feedInChunks(stream->bytes, [&](const char* p, size_t n) { vterm_input_write(vt, p, n); });
        vterm_free(vt);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream->bytes.size()));
}

int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // tmux's own complaints (a server that already ended with its pane) are not results.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TmuxPane {
public:
    TmuxPane()
    {
        char folder[] = "/tmp/ostrel-bench-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        std::ofstream(m_folder + "/tmux.conf") << "set -g history-limit 5000\nset -g status off\n";
        m_available = run({"tmux", "-V"}) == 0;
    }
    ~TmuxPane() { std::filesystem::remove_all(m_folder); }

    bool available() const { return m_available; }

    // Seconds from starting a pane that prints the file until its end marker arrives.
    double consume(const std::string& bytes)
    {
        std::string file = m_folder + "/stream";
        std::ofstream(file, std::ios::binary) << bytes;
        std::string socket = m_folder + "/tmux.sock";
        auto start = std::chrono::steady_clock::now();
        run({"tmux", "-S", socket, "-f", m_folder + "/tmux.conf", "new-session", "-d", "-x", std::to_string(Cols),
             "-y", std::to_string(Rows), "cat '" + file + "'; tmux -S '" + socket + "' wait-for -S done"});
        run({"tmux", "-S", socket, "wait-for", "done"});
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        run({"tmux", "-S", socket, "kill-server"});
        return elapsed.count();
    }

    double startCost()
    {
        if (m_startCost < 0)
            m_startCost = consume("");
        return m_startCost;
    }

private:
    std::string m_folder;
    bool m_available = false;
    double m_startCost = -1;
};

TmuxPane& tmux()
{
    static TmuxPane pane;
    return pane;
}

void BM_Tmux(benchmark::State& state, const Stream* stream)
{
    if (!tmux().available()) {
        state.SkipWithError("tmux is not installed");
        return;
    }
    double start = tmux().startCost();
    for (auto _ : state)
        state.SetIterationTime(std::max(tmux().consume(stream->bytes) - start, 1e-6));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream->bytes.size()));
}

// Heap bytes one scrollback line takes, measured by filling the scrollback.
double bytesPerScrollbackLine()
{
    TerminalEmulator emulator(Cols, Rows);
    std::string line(Cols - 1, 'x');
    line += "\r\n";
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < 5000 + Rows; ++i)
        emulator.feed(line);
    struct mallinfo2 after = mallinfo2();
    return static_cast<double>(after.uordblks - before.uordblks) / static_cast<double>(emulator.scrollbackCount());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end())
                m_rates[run.benchmark_name()] = rate->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\n%-9s %12s %12s %12s %10s %10s\n", "stream", "ours MB/s", "libvterm", "tmux", "x libvterm",
                    "x tmux");
        for (const Stream& s : streams()) {
            double ours = rate("Ostrel", s.name), vterm = rate("Libvterm", s.name), tm = rate("Tmux", s.name);
            std::printf("%-9s %12.1f %12.1f %12.1f %10.2f %10.2f\n", s.name, ours, vterm, tm,
                        vterm > 0 ? ours / vterm : 0.0, tm > 0 ? ours / tm : 0.0);
        }
        for (const Stream& s : streams()) {
            double ours = rate("Ostrel", s.name), vterm = rate("Libvterm", s.name), tm = rate("Tmux", s.name);
            if (vterm > 0)
                ostrel::bench::summaryLine(std::string("emulator, ") + s.name, "libvterm", ours / vterm);
            if (tm > 0)
                ostrel::bench::summaryLine(std::string("emulator, ") + s.name, "tmux", ours / tm);
        }
        std::printf("\nbytes per scrollback line at %d columns: %.0f (cell: %zu bytes)\n", Cols,
                    bytesPerScrollbackLine(), sizeof(Cell));
    }

private:
    double rate(const char* engine, const char* stream) const
    {
        for (const auto& [name, value] : m_rates)
            if (name.rfind(std::string(engine) + "/" + stream, 0) == 0)
                return value;
        return 0;
    }
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const Stream& s : streams()) {
        if (s.bytes.empty())
            continue;
        benchmark::RegisterBenchmark((std::string("Ostrel/") + s.name).c_str(), BM_Ostrel, &s)
            ->Unit(benchmark::kMillisecond)->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("Libvterm/") + s.name).c_str(), BM_Libvterm, &s)
            ->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark((std::string("Tmux/") + s.name).c_str(), BM_Tmux, &s)
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
