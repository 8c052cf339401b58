#include "Ostrel/Tabs/BenchWindow.h"
#include "Ostrel/tests/QtApp.h"

#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ostrel::app;
using namespace std::chrono_literals;

namespace {

// Short passes: the report's shape is under test, not the renderer's speed.
BenchWindow::Timing quick()
{
    BenchWindow::Timing timing;
    timing.firstPause = 10ms;
    timing.emulatorPass = 50ms;
    timing.passPause = 10ms;
    timing.secondsPerRun = 0.2;
    return timing;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

TEST(BenchWindow, WritesItsReportAndQuits)
{
    test::qtApp();
    const auto file = std::filesystem::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()) + ".txt");
    int quits = 0;
    BenchWindow::run(file.string(), quick(), [&] { ++quits; });
    auto* bench = BenchWindow::running();
    ASSERT_TRUE(bench);
    EXPECT_EQ(bench->status()->text(), "Starting…");
    EXPECT_EQ(bench->window()->windowTitle(), "Ostrel renderer benchmark");
    ASSERT_TRUE(test::waitFor([&] { return quits == 1; }, 30s));

    const std::string report = slurp(file);
    std::filesystem::remove(file);
    EXPECT_EQ(report, bench->report());
    EXPECT_EQ(bench->status()->text().toStdString(), report);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    const auto rows = lines(report);
    ASSERT_EQ(rows.size(), 8u) << report;
    EXPECT_EQ(rows[0].rfind("Ostrel renderer benchmark  ", 0), 0u);
    const auto& emulator = *bench->view()->emulator();
    EXPECT_EQ(rows[1].rfind("Terminal " + std::to_string(emulator.cols()) + " x " + std::to_string(emulator.rows()) +
                                " cells, window ",
                            0),
              0u);
    EXPECT_NE(rows[1].find(", scale 1.0"), std::string::npos);
    EXPECT_EQ(rows[2], "");
    EXPECT_EQ(rows[3].rfind("Emulator only          ", 0), 0u);
    EXPECT_NE(rows[3].find(" MB/s"), std::string::npos);
    EXPECT_EQ(rows[4].rfind("Scrolling flood", 0), 0u);
    EXPECT_EQ(rows[5].rfind("Full-screen repaint", 0), 0u);
    EXPECT_EQ(rows[6], "");
    EXPECT_EQ(rows[7].rfind("RESULT: ", 0), 0u);
}

TEST(BenchWindow, AFolderThatIsNotThereStillEndsTheRun)
{
    test::qtApp();
    const auto file = std::filesystem::temp_directory_path() / "ostrel-no-such-folder" / std::to_string(::getpid()) / "r.txt";
    int quits = 0;
    BenchWindow::run(file.string(), quick(), [&] { ++quits; });
    ASSERT_TRUE(test::waitFor([&] { return quits == 1; }, 30s));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(BenchWindow::running()->finished());
}

TEST(BenchWindow, WithoutAFileTheWindowStaysWithTheReport)
{
    test::qtApp();
    int quits = 0;
    BenchWindow::run(std::nullopt, quick(), [&] { ++quits; });
    ASSERT_TRUE(test::waitFor([&] { return BenchWindow::running()->finished(); }, 30s));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(BenchWindow::running()->window()->isVisible());
    EXPECT_EQ(BenchWindow::running()->status()->text().toStdString(), BenchWindow::running()->report());
}
