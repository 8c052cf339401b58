// Arranging a folder of 100,000 entries as the file list does after each listing and each
// change of sort or hidden filter: folders first, case-insensitive names with exact ties, the
// hidden filter, and the selection cut down to what is still listed. The outside reference is
// GNU `sort -f` ordering the same names (a process started on a file of them, as a person
// would run it), timed in the same run. Then the time from attaching a real folder of that
// many files to the first paint of its rows, offscreen.

#include "Ostrel/Files/FileListModel.h"
#include "Ostrel/Files/FileListView.h"

#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelPlatform/MainQueue.h"

#include "Summary.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace ostrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int Entries = 100000;
constexpr int Rounds = 5;

std::vector<core::RemoteFileEntry> listing(const std::string& folder)
{
    std::mt19937 random(7);
    static const char* const stems[] = {"Report", "photo", "IMG_", "notes", ".cache", "build", "Readme", "data"};
    std::vector<core::RemoteFileEntry> out;
    out.reserve(Entries);
    for (int i = 0; i < Entries; ++i) {
        core::RemoteFileEntry entry;
        entry.name = std::string(stems[random() % 8]) + std::to_string(random() % 1000000) + (i % 3 ? ".txt" : "");
        entry.fullPath = folder + "/" + entry.name;
        entry.isDirectory = i % 17 == 0;
        entry.size = int64_t(random() % 100000);
        out.push_back(std::move(entry));
    }
    return out;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double gnuSort(const std::string& namesFile)
{
    std::vector<double> times;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        if (std::system(("LC_ALL=C.UTF-8 sort -f '" + namesFile + "' > /dev/null").c_str()) != 0)
            return 0;
        times.push_back(seconds(Clock::now() - start));
    }
    return median(times);
}

double arranging(const std::vector<core::RemoteFileEntry>& raw)
{
    auto model = std::make_shared<app::FileListModel>();
    model->raw = raw;
    std::set<std::string> selected;
    for (size_t i = 0; i < raw.size(); i += 10)
        selected.insert(raw[i].fullPath);
    std::vector<double> times;
    for (int round = 0; round < Rounds; ++round) {
        model->selected.set(selected);
        const auto start = Clock::now();
        model->showHidden.set(round % 2 == 1);   // one arrangement: sort, filter, selection
        times.push_back(seconds(Clock::now() - start));
    }
    return median(times);
}

double firstPaint(const std::string& folder)
{
    auto model = std::make_shared<app::FileListModel>();
    app::FileListView view(model);
    view.resize(800, 600);
    view.show();
    QApplication::processEvents();
    struct Painted : QObject {
        bool seen = false;
        bool eventFilter(QObject*, QEvent* event) override
        {
            seen = seen || event->type() == QEvent::Paint;
            return false;
        }
    } painted;
    QElapsedTimer timer;
    timer.start();
    model->attach(core::RemoteFs::local(), folder);
    while (model->loading.get() || model->entries->empty()) {
        platform::MainQueue::drain();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    view.table()->viewport()->installEventFilter(&painted);
    view.table()->viewport()->update();
    while (!painted.seen)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::MainQueue::adoptCurrentThread();
    QApplication qt(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("ostrel-list-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto raw = listing(folder.string());
    const std::string namesFile = (folder / "names").string();
    {
        std::ofstream names(namesFile);
        for (const auto& entry : raw)
            names << entry.name << '\n';
    }
    const double reference = gnuSort(namesFile);
    const double ours = arranging(raw);
    {
        std::vector<double> times;
        for (int round = 0; round < Rounds; ++round) {
            auto copy = raw;
            const auto start = Clock::now();
            auto arranged = core::FileListing::arrange(std::move(copy), core::FileSort::name, true, round % 2);
            times.push_back(seconds(Clock::now() - start));
        }
        std::printf("of which the sort and filter (FileListing::arrange): %.1f ms\n", median(times) * 1e3);
    }
    std::printf("arrange %d entries: %.1f ms (median of %d); GNU sort -f: %.1f ms\n", Entries, ours * 1e3, Rounds,
                reference * 1e3);
    bench::summaryLine("file list arrange, 100,000 entries", "GNU sort -f", reference / ours);

    fs::create_directory(folder / "many");
    for (int i = 0; i < Entries; ++i) {
        const int fd = ::open((folder / "many" / raw[size_t(i)].name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
    const double paint = firstPaint((folder / "many").string());
    std::printf("first paint of a folder of %d files: %.1f ms (listing, arranging, drawing)\n", Entries, paint * 1e3);
    std::error_code error;
    fs::remove_all(folder, error);
    return 0;
}
