// The main window with 1,000, 10,000 and 100,000 saved clients (a third of them in 20 folders),
// offscreen: the time from a page change to Home, from one keystroke in the home filter, and from
// one client's edit (the vault's change notified) until the window has answered and painted, and
// the memory the sidebar and the home page take a client. The outside reference, in the same
// run at the same sizes, is Qt's plain QListView over a QStringListModel of the same names: a new
// view and model for the page change, a QSortFilterProxyModel's fixed-string filter for the
// keystroke, one setData for the edit, painted the same way. The edit's own vault save (the
// whole vault written) is printed beside it, outside the ratio: it is the workspace's, not the
// views'.

#include "Ostrel/App/WorkspaceHost.h"
#include "Ostrel/Home/HomePage.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelVault/VaultStore.h"

#include "Summary.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStringListModel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using namespace ostrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int Rounds = 7;
constexpr int Folders = 20;
const QSize WindowSize(1200, 760);

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Resident memory now, in KB, once the heap has handed back what it could.
double residentKb()
{
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Runs what the window queued until nothing waits, then paints it whole, as the screen would.
void answer(app::MainView& view)
{
    do {
        QApplication::processEvents(QEventLoop::AllEvents);
        platform::MainQueue::drain();
    } while (view.reloadQueued());
    view.grab();
}

void answer(QWidget& view)
{
    QApplication::processEvents(QEventLoop::AllEvents);
    view.grab();
}

void fill(app::WorkspaceHost& host, int count)
{
    const auto store = host.session()->vault();
    {
        auto gate = store->lock();
        auto data = store->data();
        data->folders.clear();
        for (int f = 0; f < Folders; ++f) {
            data::Folder folder;
            folder.id = data::Guid::random();
            folder.name = "Rack " + std::to_string(f);
            data->folders.push_back(folder);
        }
        data->clients.clear();
        data->clients.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            data::ClientRow row;
            row.id = data::Guid::random();
            row.name = "h" + std::to_string(i);
            row.protocol = "ssh";
            row.host = "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
            row.username = "admin";
            if (i % 3 == 0)
                row.folderId = data->folders[size_t(i % Folders)].id;
            data->clients.push_back(std::move(row));
        }
    }
    host.workspace()->announce();
}

void rename(app::WorkspaceHost& host, size_t at, const std::string& name)
{
    const auto store = host.session()->vault();
    {
        auto gate = store->lock();
        store->data()->clients.at(at).name = name;
    }
    host.workspace()->announce();
}

void typeInto(QLineEdit* editor, QChar character)
{
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
    QApplication::sendEvent(editor, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
    QApplication::sendEvent(editor, &release);
}

struct Figures {
    double page = 0, keystroke = 0, edit = 0, save = 0, kbPerClient = 0;
};

Figures ours(const fs::path& folder, int count)
{
    Figures out;
    auto host = std::make_unique<app::WorkspaceHost>(app::WorkspaceHost::signInDemo(folder));
    const double empty = residentKb();
    fill(*host, count);
    const double filled = residentKb();
    app::PageViews pages{{app::Page::Home, [](app::WindowHost& h) -> QWidget* { return new app::HomePage(h); }},
                         {app::Page::Settings, [](app::WindowHost&) -> QWidget* { return new QWidget; }}};
    auto view = std::make_unique<app::MainView>(*host, nullptr, pages);
    view->resize(WindowSize);
    view->show();
    host->setPage(app::Page::Home);
    answer(*view);
    out.kbPerClient = (residentKb() - filled) / count;
    std::printf("  %d clients: the vault's rows %.2f KB a client; the window's %.2f KB a client\n", count,
                (filled - empty) / count, out.kbPerClient);

    std::vector<double> pages_, keys, edits;
    for (int round = 0; round < Rounds; ++round) {
        host->setPage(app::Page::Settings);
        answer(*view);
        const auto start = Clock::now();
        host->setPage(app::Page::Home);
        answer(*view);
        pages_.push_back(milliseconds(Clock::now() - start));
    }
    auto* home = dynamic_cast<app::HomePage*>(view->pageHost()->view());
    auto* editor = home->filterField()->editor();
    const QString typed = QStringLiteral("h12345");
    for (int round = 0; round < Rounds; ++round) {
        editor->clear();
        home->setFilter(QString());
        answer(*view);
        for (const QChar character : typed) {
            const auto start = Clock::now();
            typeInto(editor, character);
            answer(*view);
            keys.push_back(milliseconds(Clock::now() - start));
        }
    }
    editor->clear();
    home->setFilter(QString());
    answer(*view);
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        rename(*host, size_t(count / 2), "renamed-" + std::to_string(round));
        answer(*view);
        edits.push_back(milliseconds(Clock::now() - start));
    }
    {
        // The whole road of an edit, the workspace's save of the vault included, once.
        const auto client = host->workspace()->clients().at(size_t(count / 3));
        core::ClientDraft draft;
        draft.id = client.id;
        draft.name = "saved";
        draft.protocolName = client.protocol;
        draft.host = client.host;
        draft.username = client.username;
        draft.folderId = client.folderId;
        const auto start = Clock::now();
        host->workspace()->saveClient(draft);
        answer(*view);
        out.save = milliseconds(Clock::now() - start);
    }
    out.page = median(pages_);
    out.keystroke = median(keys);
    out.edit = median(edits);
    view.reset();
    host.reset();
    return out;
}

Figures reference(int count)
{
    Figures out;
    QStringList names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("h%1").arg(i);
    std::vector<double> pages, keys, edits;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        auto* model = new QStringListModel(names);
        auto* list = new QListView;
        model->setParent(list);
        list->setModel(model);
        list->resize(WindowSize);
        list->show();
        answer(*list);
        pages.push_back(milliseconds(Clock::now() - start));
        delete list;
    }
    QStringListModel model(names);
    QSortFilterProxyModel filter;
    filter.setSourceModel(&model);
    QListView list;
    list.setModel(&filter);
    list.resize(WindowSize);
    list.show();
    answer(list);
    const QString typed = QStringLiteral("h12345");
    for (int round = 0; round < Rounds; ++round) {
        filter.setFilterFixedString(QString());
        answer(list);
        for (qsizetype length = 1; length <= typed.size(); ++length) {
            const auto start = Clock::now();
            filter.setFilterFixedString(typed.left(length));
            answer(list);
            keys.push_back(milliseconds(Clock::now() - start));
        }
    }
    filter.setFilterFixedString(QString());
    answer(list);
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        model.setData(model.index(count / 2), QStringLiteral("renamed-%1").arg(round));
        answer(list);
        edits.push_back(milliseconds(Clock::now() - start));
    }
    out.page = median(pages);
    out.keystroke = median(keys);
    out.edit = median(edits);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::MainQueue::adoptCurrentThread();
    QApplication qt(argc, argv);
    app::ThemeController::apply("dark");
    const fs::path folder = fs::temp_directory_path() / ("ostrel-clients-bench-" + std::to_string(::getpid()));
    std::printf("machine load: %s\n", bench::machineLoad().c_str());
    for (const int count : {1000, 10000, 100000}) {
        std::error_code error;
        fs::remove_all(folder, error);
        fs::create_directories(folder);
        const Figures mine = ours(folder / "vault", count);
        const Figures plain = reference(count);
        std::printf("%d clients (median of %d): page change %.1f ms (QListView %.1f), filter keystroke %.1f ms "
                    "(QSortFilterProxyModel %.1f), one edit %.1f ms (setData %.1f); the edit with the vault's save "
                    "%.1f ms\n",
                    count, Rounds, mine.page, plain.page, mine.keystroke, plain.keystroke, mine.edit, plain.edit,
                    mine.save);
        const std::string size = count == 1000 ? "1,000" : count == 10000 ? "10,000" : "100,000";
        bench::summaryLine("clients: page change to Home, " + size, "new QListView over QStringListModel",
                           plain.page / mine.page);
        bench::summaryLine("clients: home filter keystroke, " + size, "QSortFilterProxyModel fixed string",
                           plain.keystroke / mine.keystroke);
        bench::summaryLine("clients: one client's edit, " + size, "QStringListModel setData", plain.edit / mine.edit);
    }
    std::error_code error;
    fs::remove_all(folder, error);
    return 0;
}
