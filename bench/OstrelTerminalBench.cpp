// Throughput of the terminal emulator on generated program output (plain text, dense SGR
// colour, cursor-heavy full-screen redraws, wide and combining UTF-8, UTF-8 of every kind with
// random marks, everyday multilingual text, Hangul jamo, Devanagari and Thai text, a mix of
// them) and on recorded real-program output,
// each stream seeded and tens of MB, fed at 200 x 50 in 64 KiB pieces as a session's reader
// hands them over. In the same run the same bytes go into Debian's libvterm (libvterm-dev) on
// a screen of the same size, with a host that keeps a 5,000-line scrollback as ours does, and
// into tmux (a detached pane of the same size and history limit, timed from opening it to an
// end marker, less the time of an empty stream). Every engine runs each stream once a round,
// the rounds interleaved, so a busy machine slows all of them alike; each figure is printed
// as the median of the rounds with their lowest and highest beside it, with the machine's load.
// Ours and libvterm are also timed by their thread's own processor time, the steadier figure
// on a machine that others keep busy.
// OSTREL_BENCH_MB sets the stream size, OSTREL_BENCH_ROUNDS the rounds, OSTREL_BENCH_STREAMS
// a comma-separated choice of streams and OSTREL_BENCH_OURS_ONLY=1 leaves out the references
// (for counting instructions under callgrind).

#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelSourceDir.h"
#include "OstrelPlatform/Utf8.h"

#include "Summary.h"

#include <vterm.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using ostrel::terminal::Cell;
using ostrel::terminal::TerminalEmulator;
using Clock = std::chrono::steady_clock;
using ostrel::bench::envNumber;
using ostrel::bench::machineLoad;
using ostrel::bench::Spread;

constexpr int Cols = 200;
constexpr int Rows = 50;
constexpr size_t Chunk = 64 * 1024;  // what a session's reader hands over at most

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
        case 0: ostrel::platform::Utf8::append(out, 0x4E00 + r.below(0x5000)); column += 2; break;  // CJK
        case 1: ostrel::platform::Utf8::append(out, 0x1F600 + r.below(0x50)); column += 2; break;   // emoji
        case 2:
            ostrel::platform::Utf8::append(out, 'a' + r.below(26));
            ostrel::platform::Utf8::append(out, 0x0300 + r.below(0x70));  // a combining mark
            ++column;
            break;
        case 3: ostrel::platform::Utf8::append(out, 0x0410 + r.below(0x40)); ++column; break;  // Cyrillic
        default: out += ' '; ++column; break;
        }
        if (column >= 70 + r.below(20)) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

// Every kind of UTF-8 a screen meets, with the marks drawn at random so that nearly every
// sequence of two or three is new: CJK, kana, Hangul syllables, emoji, joined emoji, flags,
// and Latin letters carrying one to three combining marks.
std::string randomMarks(Random& r, size_t size)
{
    std::string out;
    int column = 0;
    while (out.size() < size) {
        switch (r.below(9)) {
        case 0: ostrel::platform::Utf8::append(out, 0x4E00 + r.below(0x5000)); column += 2; break;
        case 1: ostrel::platform::Utf8::append(out, r.below(2) ? 0x3041 + r.below(0x56) : 0x30A1 + r.below(0x5A)); column += 2; break;
        case 2: ostrel::platform::Utf8::append(out, 0xAC00 + r.below(11172)); column += 2; break;
        case 3: ostrel::platform::Utf8::append(out, 0x1F300 + r.below(0x300)); column += 2; break;
        case 4:
            ostrel::platform::Utf8::append(out, 0x1F468 + r.below(2));
            ostrel::platform::Utf8::append(out, 0x200D);
            ostrel::platform::Utf8::append(out, 0x1F466 + r.below(4));
            column += 2;
            break;
        case 5:
            ostrel::platform::Utf8::append(out, 0x1F1E6 + r.below(26));
            ostrel::platform::Utf8::append(out, 0x1F1E6 + r.below(26));
            column += 2;
            break;
        case 6:
        case 7: {
            ostrel::platform::Utf8::append(out, 'a' + r.below(26));
            for (int marks = 1 + r.below(3); marks > 0; --marks)
                ostrel::platform::Utf8::append(out, 0x0300 + r.below(0x70));
            ++column;
            break;
        }
        default: out += ' '; ++column; break;
        }
        if (column >= Cols - 10 - r.below(60)) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

std::string sourceFile(const std::string& path)
{
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string repeated(const std::string& one, size_t size)
{
    std::string out;
    out.reserve(size + one.size());
    while (!one.empty() && out.size() < size)
        out += one;
    return out;
}

// Everyday text of many scripts, part of it with its accents as separate marks, as files and
// programs print it; newlines become the CR LF a terminal receives.
std::string utf8Text(size_t size)
{
    std::string crlf;
    for (char c : sourceFile("bench/fixtures/utf8-sample.txt")) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return repeated(crlf, size);
}

// Real text whose marks lie past the first SmallMarks: Hangul written as conjoining jamo,
// Devanagari and Thai, with their vowel signs, viramas and tone marks; then every Hangul
// syllable as jamo, in a scattered order, so that all 588 pairs of a vowel and a final meet.
std::string farMarks(size_t size)
{
    std::string text;
    for (char c : sourceFile("bench/fixtures/far-marks.txt")) {
        if (c == '\n')
            text += '\r';
        text += c;
    }
    constexpr uint32_t Syllables = 11172, PerLine = 38;
    for (uint32_t i = 0; i < Syllables; ++i) {
        const uint32_t s = i * 7919 % Syllables;   // 7919 is prime to 11172: each syllable once
        ostrel::platform::Utf8::append(text, 0x1100 + s / 588);
        ostrel::platform::Utf8::append(text, 0x1161 + s % 588 / 28);
        if (s % 28)
            ostrel::platform::Utf8::append(text, 0x11A7 + s % 28);
        text += i % PerLine == PerLine - 1 ? "\r\n" : " ";
    }
    return repeated(text, size);
}

// One script's real text alone, as a program prints it (LF becomes CR LF), so that each of the
// far marks' scripts is measured by itself: Korean written as conjoining jamo (the form that
// decomposing normalisation gives), Hindi with its vowel signs, viramas, nukta and nasal signs,
// Thai with its vowels above and below and its tone marks.
std::string scriptText(const char* fixture, size_t size)
{
    std::string crlf;
    for (char c : sourceFile(std::string("bench/fixtures/") + fixture)) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return repeated(crlf, size);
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
    for (const char* name : {"shell-session.bin", "ls-color.bin", "vi-edit.bin"})
        one += sourceFile(std::string("OstrelTerminal/tests/fixtures/") + name);
    return repeated(one, size);
}

struct Stream {
    std::string name;
    std::string bytes;
};

bool chosen(const std::string& name)
{
    const char* list = std::getenv("OSTREL_BENCH_STREAMS");
    if (!list || !*list)
        return true;
    const std::string all = std::string(",") + list + ",";
    return all.find("," + name + ",") != std::string::npos;
}

std::vector<Stream> makeStreams()
{
    const size_t size = envNumber("OSTREL_BENCH_MB", 32) * 1024 * 1024;
    std::vector<Stream> all;
    auto add = [&](const char* name, auto make) {
        if (chosen(name))
            all.push_back({name, make()});
    };
    add("plain", [&] { Random r(1); return plainText(r, size); });
    add("sgr", [&] { Random r(2); return denseSgr(r, size); });
    add("cursor", [&] { Random r(3); return fullScreenRedraws(r, size); });
    add("unicode", [&] { Random r(4); return wideAndCombining(r, size); });
    add("utf8-marks", [&] { Random r(5); return randomMarks(r, size); });
    add("utf8-text", [&] { return utf8Text(size); });
    add("far-marks", [&] { return farMarks(size); });
    add("hangul", [&] { return scriptText("hangul-jamo.txt", size); });
    add("devanagari", [&] { return scriptText("devanagari.txt", size); });
    add("thai", [&] { return scriptText("thai.txt", size); });
    add("mixed", [&] { return mixed(size); });
    add("recorded", [&] { return recorded(size); });
    std::erase_if(all, [](const Stream& s) { return s.bytes.empty(); });
    return all;
}

template <typename Feed>
void feedInChunks(const std::string& bytes, Feed&& feed)
{
    for (size_t at = 0; at < bytes.size(); at += Chunk)
        feed(bytes.data() + at, std::min(Chunk, bytes.size() - at));
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Both clocks of one timed run: the wall clock, and this thread's own processor time, which
// leaves out the time others' work on a busy machine takes from it.
struct Timing {
    double wall;
    double cpu;
};

class Stopwatch {
public:
    Timing read() const { return {seconds(m_start), threadSeconds() - m_cpuStart}; }

private:
    Clock::time_point m_start = Clock::now();
    double m_cpuStart = threadSeconds();
};

// Never inlined, so that callgrind can count this function alone (--toggle-collect).
[[gnu::noinline]] Timing timeOurs(const std::string& bytes)
{
    const Stopwatch watch;
    TerminalEmulator emulator(Cols, Rows);
    feedInChunks(bytes, [&](const char* p, size_t n) { emulator.feed(std::string_view(p, n)); });
    volatile int64_t version = emulator.version();
    (void)version;
    return watch.read();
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

Timing timeLibvterm(const std::string& bytes)
{
    const Stopwatch watch;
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
    feedInChunks(bytes, [&](const char* p, size_t n) { vterm_input_write(vt, p, n); });
    vterm_free(vt);
    return watch.read();
}

// Runs a program to its end, or kills it after `limit`; its exit status, -1 when it did not
// start, ended by a signal or was killed.
int run(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(600))
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // tmux's own complaints are not results.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One tmux server for the whole run, kept alive by an idle session, so that a pane's end
// marker can never arrive at a server that is already gone: each stream gets a new window.
class Tmux {
public:
    Tmux()
    {
        char folder[] = "/tmp/ostrel-bench-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        m_socket = m_folder + "/tmux.sock";
        std::ofstream(m_folder + "/tmux.conf") << "set -g history-limit 5000\nset -g status off\n"
                                               << "set -g default-size " << Cols << "x" << Rows << "\n";
        m_available = run({"tmux", "-S", m_socket, "-f", m_folder + "/tmux.conf", "new-session", "-d", "-x",
                           std::to_string(Cols), "-y", std::to_string(Rows), "sleep 100000"}) == 0;
        if (m_available)
            m_startCost = consume("");
    }
    ~Tmux()
    {
        if (m_available)
            run({"tmux", "-S", m_socket, "kill-server"});
        std::filesystem::remove_all(m_folder);
    }

    bool available() const { return m_available; }

    // Seconds from opening a pane that prints the bytes until its end marker arrives, less
    // the time an empty stream takes; negative when tmux failed.
    double time(const std::string& bytes)
    {
        const double total = consume(bytes);
        return total < 0 ? total : std::max(total - m_startCost, 1e-6);
    }

private:
    double consume(const std::string& bytes)
    {
        const std::string file = m_folder + "/stream";
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string channel = "done" + std::to_string(++m_windows);
        const auto start = Clock::now();
        run({"tmux", "-S", m_socket, "new-window", "-d",
             "cat '" + file + "'; tmux -S '" + m_socket + "' wait-for -S " + channel});
        const int waited = run({"tmux", "-S", m_socket, "wait-for", channel}, std::chrono::seconds(300));
        const double elapsed = seconds(start);
        return waited == 0 ? elapsed : -1;
    }

    std::string m_folder;
    std::string m_socket;
    bool m_available = false;
    double m_startCost = 0;
    int m_windows = 0;
};

struct Result {
    Spread ours, vterm, tmux, overVterm, overTmux;
    Spread oursCpu, vtermCpu, overVtermCpu;  // by each engine's own processor time
};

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

} // namespace

int main()
{
    const std::vector<Stream> streams = makeStreams();
    const size_t rounds = std::max<size_t>(envNumber("OSTREL_BENCH_ROUNDS", 3), 1);
    const bool oursOnly = envNumber("OSTREL_BENCH_OURS_ONLY", 0) != 0;
    std::printf("terminal emulator at %dx%d, %zu MiB streams in %zu KiB pieces, %zu rounds\n", Cols, Rows,
                streams.empty() ? size_t{0} : streams.front().bytes.size() >> 20, Chunk / 1024, rounds);
    std::printf("machine load at the start: %s\n", machineLoad().c_str());
    std::fflush(stdout);

    // The tables of character widths and marks are built on first use, which is no part of any
    // stream's time.
    TerminalEmulator(2, 1).feed("\xE4\xB8\x80" "a\xCC\x81");
    std::optional<Tmux> tmux;
    if (!oursOnly)
        tmux.emplace();
    if (tmux && !tmux->available())
        std::printf("tmux is not installed or did not start: no tmux figures\n");
    std::vector<Result> results(streams.size());
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < streams.size(); ++i) {
            const Stream& s = streams[i];
            const double mb = static_cast<double>(s.bytes.size()) / 1e6;
            Result& r = results[i];
            const Timing oursTime = timeOurs(s.bytes);
            const double ours = mb / oursTime.wall;
            r.ours.values.push_back(ours);
            r.oursCpu.values.push_back(mb / oursTime.cpu);
            if (oursOnly)
                continue;
            const Timing vtermTime = timeLibvterm(s.bytes);
            const double vterm = mb / vtermTime.wall;
            r.vterm.values.push_back(vterm);
            r.overVterm.values.push_back(ours / vterm);
            r.vtermCpu.values.push_back(mb / vtermTime.cpu);
            r.overVtermCpu.values.push_back(vtermTime.cpu / oursTime.cpu);
            if (tmux && tmux->available()) {
                const double t = tmux->time(s.bytes);
                if (t > 0) {
                    r.tmux.values.push_back(mb / t);
                    r.overTmux.values.push_back(ours / (mb / t));
                }
            }
        }
        std::printf("round %zu of %zu done, load %s\n", round + 1, rounds, machineLoad().c_str());
        std::fflush(stdout);
    }

    std::printf("\nMB/s and ratios: median of the rounds (lowest-highest)\n");
    std::printf("%-11s %-22s %-22s %-22s %-20s %-20s\n", "stream", "ours MB/s", "libvterm MB/s", "tmux MB/s",
                "x libvterm", "x tmux");
    for (size_t i = 0; i < streams.size(); ++i) {
        const Result& r = results[i];
        std::printf("%-11s %-22s %-22s %-22s %-20s %-20s\n", streams[i].name.c_str(), r.ours.text("%.1f").c_str(),
                    r.vterm.text("%.1f").c_str(), r.tmux.text("%.1f").c_str(), r.overVterm.text("%.2f").c_str(),
                    r.overTmux.text("%.2f").c_str());
    }
    std::printf("\nby each engine's own processor time, which the machine's load does not take (tmux runs in its\n"
                "own processes, so it has none here)\n");
    std::printf("%-11s %-22s %-22s %-20s\n", "stream", "ours MB/s", "libvterm MB/s", "x libvterm");
    for (size_t i = 0; i < streams.size(); ++i) {
        const Result& r = results[i];
        std::printf("%-11s %-22s %-22s %-20s\n", streams[i].name.c_str(), r.oursCpu.text("%.1f").c_str(),
                    r.vtermCpu.text("%.1f").c_str(), r.overVtermCpu.text("%.2f").c_str());
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        const Result& r = results[i];
        const std::string what = "emulator, " + streams[i].name;
        if (!r.overVterm.empty())
            ostrel::bench::summaryLine(what + " " + r.overVterm.text("%.2g"), "libvterm", r.overVterm.median());
        if (!r.overTmux.empty())
            ostrel::bench::summaryLine(what + " " + r.overTmux.text("%.2g"), "tmux", r.overTmux.median());
        if (!r.overVtermCpu.empty())
            ostrel::bench::summaryLine(what + ", processor time " + r.overVtermCpu.text("%.2g"), "libvterm",
                                       r.overVtermCpu.median());
    }
    std::printf("\nbytes per scrollback line at %d columns: %.0f (cell: %zu bytes)\n", Cols, bytesPerScrollbackLine(),
                sizeof(Cell));
    std::printf("machine load at the end: %s\n", machineLoad().c_str());
    return 0;
}
