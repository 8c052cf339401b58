// Whether the emulator's screen matches two outside terminals on the same bytes: each case goes
// into our emulator, into Debian's libvterm and into a tmux pane (read back with capture-pane),
// all at 80 x 24, and every cell's text (character with its marks), colours and attributes are
// compared. Where libvterm and tmux agree on a property of a cell, ours must agree too; where
// they differ from each other the property is not counted. Prints, per case, the properties
// compared and those of ours that differ, and exits non-zero when a case differs by other than
// the differences it expects on purpose.

#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelSourceDir.h"
#include "OstrelPlatform/Utf8.h"

#include <vterm.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ostrel::terminal::Attrs;
using ostrel::terminal::Cell;
using ostrel::terminal::Line;
using ostrel::terminal::TerminalEmulator;

constexpr int Cols = 80;
constexpr int Rows = 24;

// What a cell shows, in one form for all three.
struct Shown {
    std::u32string text = U" ";  // empty for the right half of a wide character
    uint32_t fg = 0, bg = 0;     // 0xAARRGGBB, 0 for the default
    std::array<bool, 5> attrs{}; // bold, italic, underline, reverse, strike
};
using Picture = std::vector<std::vector<Shown>>;

Picture blankScreen() { return Picture(Rows, std::vector<Shown>(Cols)); }

uint32_t indexed(int index) { return TerminalEmulator::palette()[static_cast<size_t>(index)]; }

Picture ours(const std::string& bytes)
{
    TerminalEmulator emulator(Cols, Rows);
    emulator.feed(bytes);
    Picture screen = blankScreen();
    for (int y = 0; y < Rows; ++y) {
        const Line& line = emulator.line(emulator.scrollbackCount() + y);
        for (int x = 0; x < Cols; ++x) {
            const Cell& cell = line[static_cast<size_t>(x)];
            Shown& s = screen[y][x];
            s.text = cell.ch == 0 ? U"" : std::u32string(1, static_cast<char32_t>(cell.ch));
            s.text += emulator.marks(cell);
            s.fg = cell.fg;
            s.bg = cell.bg;
            s.attrs = {cell.attr.contains(Attrs::bold), cell.attr.contains(Attrs::italic),
                       cell.attr.contains(Attrs::underline), cell.attr.contains(Attrs::reverse),
                       cell.attr.contains(Attrs::strike)};
        }
    }
    return screen;
}

uint32_t vtermColour(const VTermColor& colour, bool foreground)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return 0;
    if (VTERM_COLOR_IS_INDEXED(&colour))
        return indexed(colour.indexed.idx);
    return 0xFF000000u | uint32_t{colour.rgb.red} << 16 | uint32_t{colour.rgb.green} << 8 | colour.rgb.blue;
}

Picture libvterm(const std::string& bytes)
{
    VTerm* vt = vterm_new(Rows, Cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    Picture screen = blankScreen();
    for (int y = 0; y < Rows; ++y) {
        bool rightHalf = false;
        for (int x = 0; x < Cols; ++x) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(vs, VTermPos{y, x}, &cell);
            Shown& s = screen[y][x];
            if (rightHalf) {
                s.text.clear();
            } else if (cell.chars[0] != 0) {
                s.text.clear();
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
                    s.text += static_cast<char32_t>(cell.chars[i]);
            }
            rightHalf = cell.width == 2;
            s.fg = vtermColour(cell.fg, true);
            s.bg = vtermColour(cell.bg, false);
            s.attrs = {cell.attrs.bold != 0, cell.attrs.italic != 0, cell.attrs.underline != 0, cell.attrs.reverse != 0,
                       cell.attrs.strike != 0};
        }
    }
    vterm_free(vt);
    return screen;
}

int run(const std::vector<std::string>& args, const std::string& output = "")
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!output.empty())
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Applies one SGR sequence of tmux's capture to the pen.
void applySgr(const std::string& params, Shown& pen)
{
    std::vector<std::vector<int>> parts;
    size_t start = 0;
    while (start <= params.size()) {
        size_t end = params.find(';', start);
        if (end == std::string::npos)
            end = params.size();
        std::vector<int> sub;
        size_t at = start;
        while (at <= end) {
            size_t colon = params.find(':', at);
            if (colon == std::string::npos || colon > end)
                colon = end;
            sub.push_back(colon > at ? std::atoi(params.substr(at, colon - at).c_str()) : 0);
            at = colon + 1;
        }
        parts.push_back(sub);
        start = end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const int p = parts[i][0];
        auto colour = [&](uint32_t& into) {
            if (i + 1 < parts.size() && parts[i + 1][0] == 5 && i + 2 < parts.size()) {
                into = indexed(parts[i + 2][0]);
                i += 2;
            } else if (i + 1 < parts.size() && parts[i + 1][0] == 2 && i + 4 < parts.size()) {
                into = 0xFF000000u | uint32_t(parts[i + 2][0]) << 16 | uint32_t(parts[i + 3][0]) << 8
                    | uint32_t(parts[i + 4][0]);
                i += 4;
            }
        };
        if (p == 0) pen = Shown{};
        else if (p == 1) pen.attrs[0] = true;
        else if (p == 3) pen.attrs[1] = true;
        else if (p == 4) pen.attrs[2] = parts[i].size() < 2 || parts[i][1] != 0;
        else if (p == 7) pen.attrs[3] = true;
        else if (p == 9) pen.attrs[4] = true;
        else if (p >= 30 && p <= 37) pen.fg = indexed(p - 30);
        else if (p == 38) colour(pen.fg);
        else if (p == 39) pen.fg = 0;
        else if (p >= 40 && p <= 47) pen.bg = indexed(p - 40);
        else if (p == 48) colour(pen.bg);
        else if (p == 49) pen.bg = 0;
        else if (p >= 90 && p <= 97) pen.fg = indexed(p - 90 + 8);
        else if (p >= 100 && p <= 107) pen.bg = indexed(p - 100 + 8);
    }
}

class Tmux {
public:
    Tmux()
    {
        char folder[] = "/tmp/ostrel-fidelity-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        m_socket = m_folder + "/tmux.sock";
        std::ofstream(m_folder + "/tmux.conf") << "set -g status off\nset -g default-size " << Cols << "x" << Rows
                                               << "\nset -g default-terminal xterm-256color\n";
        m_available = run({"tmux", "-S", m_socket, "-f", m_folder + "/tmux.conf", "new-session", "-d", "-x",
                           std::to_string(Cols), "-y", std::to_string(Rows), "sleep 100000"}) == 0;
    }
    ~Tmux()
    {
        if (m_available)
            run({"tmux", "-S", m_socket, "kill-server"});
        std::filesystem::remove_all(m_folder);
    }
    bool available() const { return m_available; }

    Picture screen(const std::string& bytes)
    {
        const std::string file = m_folder + "/case";
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string channel = "shown" + std::to_string(++m_windows);
        const std::string window = "case" + std::to_string(m_windows);
        run({"tmux", "-S", m_socket, "new-window", "-d", "-n", window,
             "stty raw -echo; cat '" + file + "'; tmux -S '" + m_socket + "' wait-for -S " + channel + "; sleep 100000"});
        run({"tmux", "-S", m_socket, "wait-for", channel});
        const std::string captured = m_folder + "/captured";
        run({"tmux", "-S", m_socket, "capture-pane", "-p", "-e", "-N", "-t", window}, captured);
        run({"tmux", "-S", m_socket, "kill-window", "-t", window});
        std::ifstream in(captured, std::ios::binary);
        return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }

private:
    // The capture is the pane's text with SGR sequences, a line a row; tmux counts columns with
    // the C library's wcwidth, and so does this.
    static Picture parse(const std::string& text)
    {
        Picture screen = blankScreen();
        Shown pen;
        int y = 0, x = 0;
        std::u32string scalars;
        for (size_t i = 0; i < text.size() && y < Rows;) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
                size_t end = i + 2;
                while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E))
                    ++end;
                if (end < text.size() && text[end] == 'm')
                    applySgr(text.substr(i + 2, end - i - 2), pen);
                i = end + 1;
                continue;
            }
            if (c == '\n') {
                ++y;
                x = 0;
                ++i;
                continue;
            }
            std::mbstate_t state{};
            wchar_t wide = 0;
            const size_t used = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
            if (used == 0 || used > 4) {
                ++i;
                continue;
            }
            i += used;
            const int width = ::wcwidth(wide);
            if (width == 0 && x > 0) {
                int at = x - 1;
                if (at > 0 && screen[y][at].text.empty())
                    --at;
                screen[y][at].text += static_cast<char32_t>(wide);
                continue;
            }
            if (x >= Cols || width < 0)
                continue;
            Shown cell = pen;
            cell.text = std::u32string(1, static_cast<char32_t>(wide));
            screen[y][x++] = cell;
            if (width == 2 && x < Cols) {
                Shown half = pen;
                half.text.clear();
                screen[y][x++] = half;
            }
        }
        return screen;
    }

    std::string m_folder, m_socket;
    bool m_available = false;
    int m_windows = 0;
};

std::string sourceFile(const std::string& path)
{
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string randomMarks()
{
    uint64_t state = 7;
    auto next = [&state](int n) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<int>((state * 2685821657736338717ull >> 33) % static_cast<uint64_t>(n));
    };
    std::string out;
    for (int i = 0; i < 1500; ++i) {
        ostrel::platform::Utf8::append(out, 'a' + next(26));
        for (int m = next(4); m > 0; --m)
            ostrel::platform::Utf8::append(out, 0x0300 + next(0x70));
        if (next(9) == 0)
            out += ' ';
    }
    return out;
}

struct Case {
    std::string name;
    std::string bytes;
    // Properties that differ on purpose, with the reason printed beside them.
    size_t expectedDifferences = 0;
    const char* why = "";
};

std::vector<Case> cases()
{
    std::string lines;
    for (int i = 1; i <= 40; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    return {
        {"marks", "cafe\u0301 n\u0303o a\u0301\u0302\u0303 \u0915\u093F \u0643\u064E\u062A\u064E\r\nx\u20DD y\uFE0F"},
        {"random marks", randomMarks()},
        {"wide characters", "\u4E2D\u6587 \u304B\u306A \u30AB\u30CA \uD55C\uAE00 \U0001F600\x1b[1;79H\u4E2D\x1b[2;78Hab\u6587"},
        {"flags and joined emoji", "\U0001F1EB\U0001F1F7 \U0001F1EF\U0001F1F5 \U0001F468\u200D\U0001F469 x"},
        {"conjoining Hangul", "\u1100\u1161\u11A8 \u1112\u1161\u11AB|"},
        {"tab stops", "\ta\tb\r\n\x1b[3g\x1b[5G\x1bH\r\tc\tD\r\n\x1b[2IE\x1b[ZF"},
        {"alignment pattern", "abc\x1b#8\x1b[3;3Hx"},
        {"SGR sub-parameters",
         "\x1b[38:5:196mA\x1b[48:2::10:20:30mB\x1b[0;4mC\x1b[1;3;7mD\x1b[0;9mE\x1b[38;2;1;2;3mF\x1b[0;95;104mG\x1b[0m"},
        {"regions, inserting and deleting",
         lines + "\x1b[5;10r\x1b[10;1H\n\nX\x1b[r\x1b[3;1H\x1b[2L\x1b[6;1H\x1b[M\x1b[1;5H\x1b[3P\x1b[2;3H\x1b[4@"},
        {"erasing in colour", "abcdefgh\x1b[44m\x1b[1;3H\x1b[K\r\n\x1b[42mxy\x1b[2J\x1b[3;3Hz\x1b[0m\x1b[5;1H\x1b[1K"},
        {"everyday text", crlf(sourceFile("bench/fixtures/utf8-sample.txt")), 12,
         "the kana voicing marks U+3099 and U+309A take two columns in both references, none in the C library's "
         "wcwidth, by which programs place the cursor and so do we"},
        {"Korean as conjoining jamo", crlf(sourceFile("bench/fixtures/hangul-jamo.txt"))},
        {"Hindi", crlf(sourceFile("bench/fixtures/devanagari.txt"))},
        {"Thai", crlf(sourceFile("bench/fixtures/thai.txt"))},
        {"shell session", sourceFile("OstrelTerminal/tests/fixtures/shell-session.bin")},
        {"ls with colour", sourceFile("OstrelTerminal/tests/fixtures/ls-color.bin")},
        {"vi editing", sourceFile("OstrelTerminal/tests/fixtures/vi-edit.bin")},
    };
}

} // namespace

int main()
{
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) {
        std::fprintf(stderr, "no C.UTF-8 locale\n");
        return 1;
    }
    Tmux tmux;
    if (!tmux.available()) {
        std::fprintf(stderr, "tmux is not installed or did not start\n");
        return 1;
    }
    const char* properties[] = {"text", "fg", "bg", "bold", "italic", "underline", "reverse", "strike"};
    auto property = [](const Shown& s, int p) -> uint64_t {
        switch (p) {
        case 0: return std::hash<std::u32string>{}(s.text);
        case 1: return s.fg;
        case 2: return s.bg;
        default: return s.attrs[static_cast<size_t>(p - 3)];
        }
    };
    size_t totalCompared = 0, totalDiffering = 0, unexpected = 0;
    std::printf("%-34s %10s %10s %12s\n", "case (80x24)", "compared", "differ", "refs differ");
    for (const Case& c : cases()) {
        const Picture mine = ours(c.bytes), vt = libvterm(c.bytes), tm = tmux.screen(c.bytes);
        size_t compared = 0, differing = 0, disagreed = 0;
        std::string first;
        for (int y = 0; y < Rows; ++y)
            for (int x = 0; x < Cols; ++x)
                for (int p = 0; p < 8; ++p) {
                    const uint64_t a = property(vt[y][x], p), b = property(tm[y][x], p);
                    if (a != b) {
                        ++disagreed;
                        continue;
                    }
                    ++compared;
                    if (property(mine[y][x], p) != a) {
                        ++differing;
                        if (first.empty()) {
                            first = "row " + std::to_string(y) + " column " + std::to_string(x) + " " + properties[p];
                            if (p == 0) {
                                auto hex = [](const std::u32string& t) {
                                    std::string out;
                                    for (char32_t ch : t)
                                        out += " U+" + std::to_string(static_cast<unsigned>(ch));
                                    return out.empty() ? std::string(" (none)") : out;
                                };
                                first += ": ours" + hex(mine[y][x].text) + ", theirs" + hex(vt[y][x].text) + "; before it ours" + hex(mine[y][x - 1].text) + ", theirs" + hex(vt[y][x - 1].text);
                            }
                        }
                    }
                }
        std::printf("%-34s %10zu %10zu %12zu %s\n", c.name.c_str(), compared, differing, disagreed, first.c_str());
        if (differing == c.expectedDifferences && differing > 0)
            std::printf("%34s as expected: %s\n", "", c.why);
        totalCompared += compared;
        totalDiffering += differing;
        unexpected += differing != c.expectedDifferences;
    }
    std::printf("cell properties where libvterm and tmux agree: %zu; of ours differing from them: %zu\n", totalCompared,
                totalDiffering);
    if (unexpected)
        std::printf("%zu cases differ other than expected\n", unexpected);
    return unexpected == 0 ? 0 : 1;
}
