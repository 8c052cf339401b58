#include "OstrelAppCore/Demo/DemoContent.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace ostrel::core::DemoContent {

namespace {

constexpr std::string_view Esc = "\x1b";
constexpr std::string_view Reset = "\x1b[0m";
constexpr std::string_view Header = "  PID USER      PRI  NI  VIRT   RES   SHR S CPU% MEM%   TIME+  Command";

// Exactly `width` characters: cut, or padded with blanks on the right.
std::string fitted(std::string text, int width)
{
    const auto size = static_cast<size_t>(std::max(width, 0));
    text.resize(size, ' ');
    return text;
}

std::string listingName(int i, const std::string& n)
{
    switch (i % 7) {
    case 0: return fmt::format("{}[1;34mdir-{}{}", Esc, n, Reset);
    case 1: return fmt::format("{}[1;32mrun-{}.sh{}", Esc, n, Reset);
    case 2: return fmt::format("{}[1;36mlink-{}{} -> ../target/{}", Esc, n, Reset, i);
    case 3: return fmt::format("{}[1;31marchive-{}.tar.gz{}", Esc, n, Reset);
    default: return fmt::format("file-{}.log", n);
    }
}

std::string meterRow(int row, int m, int tick, int bar)
{
    const int fill = (7 * tick + 13 * m) % bar;
    const int pct = fill * 100 / bar;
    return fmt::format("{0}[1;36m{1}{2}[{0}[32m{3}{2}{4}{0}[1;30m{5:>3}%{2}]", Esc, row, Reset,
                       std::string(static_cast<size_t>(fill), '|'), std::string(static_cast<size_t>(bar - fill), ' '),
                       pct);
}

std::string processRow(int m, int tick, int cols)
{
    const int cpu = (17 * m + 3 * tick) % 100;
    const std::string plain = fmt::format(
        "{:>5} guest      20   0 {:>5}M {:>4}M {:>4}M S {:>4}.{} {:>2}.{}  {:02}:{:02}.{:02}  ",
        (37 * m + tick) % 9000 + 1000, (113 * m) % 900 + 100, (71 * m) % 400 + 20, (31 * m) % 90 + 5, cpu, tick % 10,
        m % 9, m % 7, tick % 60, m % 60, tick % 100);
    const std::string_view colour = cpu < 31 ? "" : cpu <= 70 ? "\x1b[33m" : "\x1b[1;31m";
    const int room = cols - static_cast<int>(plain.size());
    const std::string command = fmt::format("/usr/bin/service-{} --worker {}", m % 23, tick % 8);
    return fmt::format("{}{}{}{}[38;5;75m{}{}", colour, plain, Reset, Esc, room > 0 ? fitted(command, room) : "",
                       Reset);
}

} // namespace

std::string listingChunk()
{
    std::string out;
    out.reserve(400 * 80);
    for (int i = 0; i < 400; ++i) {
        const std::string n = fmt::format("{:03}", i);
        out += fmt::format("{}rwxr-xr-x  1 guest guest {:>6} Nov 13 10:{:02} {}\r\n", i % 7 == 0 ? 'd' : '-',
                           (7919 * i) % 99999, i % 60, listingName(i, n));
    }
    return out;
}

std::string fullScreenFrame(int cols, int rows, int tick)
{
    cols = std::max(cols, 0);
    rows = std::max(rows, 0);
    tick = std::max(tick, 0);
    const int bar = std::max(cols - 12, 1);
    std::string out = "\x1b[H";
    for (int row = 1; row <= rows; ++row) {
        const int m = row - 1;
        out += fmt::format("{}[{};1H", Esc, row);
        if (m < 4)
            out += meterRow(row, m, tick, bar);
        else if (m == 5)
            out += fmt::format("{}[30;42m{}{}", Esc, fitted(std::string(Header), cols), Reset);
        else if (m > 5)
            out += processRow(m, tick, cols);
        out += "\x1b[K";
    }
    return out;
}

} // namespace ostrel::core::DemoContent
