#pragma once
// A terminal under test: an emulator with its replies and callbacks recorded, and the
// screen read back as text.

#include "OstrelTerminal/TerminalEmulator.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::terminal::testing {

struct Terminal {
    TerminalEmulator emulator;
    std::vector<std::string> replies;
    std::vector<std::string> titles;
    std::vector<std::string> directories;
    int prompts = 0;
    std::vector<std::optional<int64_t>> finished;

    Terminal(int64_t cols, int64_t rows) : emulator(cols, rows)
    {
        emulator.respond = [this](const std::string& r) { replies.push_back(r); };
        emulator.titleChanged = [this](const std::string& t) { titles.push_back(t); };
        emulator.workingDirectoryChanged = [this](const std::string& d) { directories.push_back(d); };
        emulator.promptStarted = [this] { ++prompts; };
        emulator.commandFinished = [this](std::optional<int64_t> code) { finished.push_back(code); };
    }

    Terminal& feed(std::string_view text)
    {
        emulator.feed(text);
        return *this;
    }

    int64_t absolute(int64_t row) const { return emulator.scrollbackCount() + row; }

    std::string row(int64_t y) const { return emulator.textBetween(absolute(y), 0, absolute(y), emulator.cols() - 1); }

    // Every screen row, trailing spaces trimmed, trailing empty rows dropped.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (int64_t y = 0; y < emulator.rows(); ++y)
            out.push_back(row(y));
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }

    const Cell& cell(int64_t y, int64_t x) const { return emulator.line(absolute(y))[static_cast<size_t>(x)]; }

    std::pair<int64_t, int64_t> cursor() const { return {emulator.cursorY(), emulator.cursorX()}; }
};

} // namespace ostrel::terminal::testing
