// Building and refreshing the approval prompts card's client list with 5,000 saved clients, as
// the Settings page does on each drawing: the localized, case-insensitive sort, one checkable
// row each, and the first paint. The outside reference is Qt's QListWidget filled with the same
// 5,000 names as checkable items and sorted by it, painted the same way, in the same run.

#include "Ostrel/Settings/AiPromptsCard.h"

#include "Summary.h"

#include <QApplication>
#include <QListWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Clients = 5000;
constexpr int Rounds = 7;

std::vector<data::ClientRow> clients()
{
    std::mt19937 random(11);
    static const char* const stems[] = {"web", "Db", "\xc3\xa9tape", "Build", "cache", "Zeta", "api", "Mail"};
    std::vector<data::ClientRow> out;
    for (int i = 0; i < Clients; ++i) {
        data::ClientRow row;
        row.id = data::Guid::random();
        row.name = std::string(stems[random() % 8]) + "-" + std::to_string(random() % 100000);
        out.push_back(std::move(row));
    }
    return out;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class Make> double timed(Make make)
{
    std::vector<double> times;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        QWidget* list = make(round);
        list->resize(600, 300);
        list->grab();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        delete list;
    }
    return median(times);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    const auto rows = clients();
    const double ours = timed([&](int round) {
        // Each round ticks one more client, as a refresh after a tick does.
        std::set<data::Guid> chosen;
        for (int i = 0; i <= round; ++i)
            chosen.insert(rows[static_cast<size_t>(i)].id);
        return new app::PromptClientsList(rows, chosen, {});
    });
    const double widgets = timed([&](int round) {
        auto* list = new QListWidget;
        for (size_t i = 0; i < rows.size(); ++i) {
            auto* item = new QListWidgetItem(QString::fromStdString(rows[i].name), list);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(static_cast<int>(i) <= round ? Qt::Checked : Qt::Unchecked);
        }
        list->sortItems();
        return list;
    });
    std::printf("client list, %d clients: ours %.2f ms, QListWidget %.2f ms\n", Clients, ours * 1000, widgets * 1000);
    bench::summaryLine("approval prompts client list, 5,000 clients", "QListWidget, 5,000 checkable items",
                       widgets / ours);
    return 0;
}
