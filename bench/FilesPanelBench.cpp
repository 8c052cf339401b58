// Copies through a file panel over loopback SFTP (testsupport::Sshd): a 1 GiB file and a
// folder of 10,000 small files, uploaded and downloaded by the panel model's copy runner as
// the Upload and Download buttons start it, beside OpenSSH's `sftp` against the same server in
// the same run. Besides MB/s it reports how many progress tasks reached the main thread per
// second and the event loop's worst delay, seen by a 1 ms timer probe while each copy runs.

#include "Ostrel/Files/FilesPanelModel.h"
#include "Ostrel/UI/FilePanels.h"

#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using testsupport::shellQuote;
namespace fs = std::filesystem;

namespace {

constexpr int64_t BigSize = int64_t(1) << 30;
constexpr int SmallFiles = 10000;
constexpr int SmallSize = 1024;

void mustSucceed(const std::string& command)
{
    if (testsupport::runCommand(command).exitCode != 0) {
        std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void makeBig(const fs::path& path)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) ^ (i >> 7));
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < BigSize; written += int64_t(block.size()))
        out.write(block.data(), std::streamsize(block.size()));
}

void makeSmall(const fs::path& folder)
{
    fs::create_directories(folder);
    const std::string body(SmallSize, 'x');
    for (int i = 0; i < SmallFiles; ++i)
        std::ofstream(folder / ("f" + std::to_string(i))) << body;
}

// The download folder the person would pick.
class Chooser : public app::FilePanels::Presenter {
public:
    std::optional<fs::path> open(const app::FilePanels::OpenRequest&) override { return std::nullopt; }
    std::optional<fs::path> save(const app::FilePanels::SaveRequest&) override { return std::nullopt; }
    std::optional<fs::path> folder(const app::FilePanels::FolderRequest&) override { return target; }
    fs::path target;
};

struct Run {
    double seconds = 0;
    double tasksPerSecond = 0;
    double worstDelayMs = 0;
};

// Runs one copy of the panel to its end with the event loop going, probing the loop's delay.
Run measure(app::FilesPanelModel& model, const std::function<void()>& start)
{
    int64_t reports = 0;
    const auto id = model.list->status.observe([&] { ++reports; });
    QElapsedTimer since;
    double worst = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        worst = std::max(worst, double(since.nsecsElapsed()) / 1e6 - 1.0);
        since.restart();
    });
    probe.start(1);
    since.start();
    const auto began = Clock::now();
    start();
    while (model.busy.get() || model.list->loading.get()) {
        platform::MainQueue::drain();
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    probe.stop();
    model.list->status.removeObserver(id);
    if (model.list->statusIsError.get()) {
        std::fprintf(stderr, "the copy failed: %s\n", model.list->status->c_str());
        std::exit(1);
    }
    return {took, double(reports) / took, std::max(0.0, worst)};
}

void report(const char* name, int64_t bytes, const Run& ours, double reference)
{
    const double mb = double(bytes) / 1e6;
    std::printf("%-22s panel %8.1f MB/s   sftp %8.1f MB/s   ratio %.2f   %7.0f progress tasks/s   worst loop "
                "delay %.1f ms\n",
                name, mb / ours.seconds, mb / reference, reference / ours.seconds, ours.tasksPerSecond,
                ours.worstDelayMs);
    bench::summaryLine(std::string("files panel ") + name, "OpenSSH sftp", reference / ours.seconds);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::MainQueue::adoptCurrentThread();
    QApplication qt(argc, argv);

    testsupport::Sshd sshd;
    testsupport::TempDir folder("ostrel-panel-bench");
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path local = folder / "local", remote = folder / "remote", back = folder / "back";
    for (const auto& each : {local, remote, back}) {
        fs::create_directories(each);
        fs::permissions(each, fs::perms::all);
    }
    makeBig(local / "big.bin");
    makeSmall(local / "small");

    auto connection = sessions::SshConnection::create(testsupport::sshOptions(sshd));
    connection->connect();

    auto chooser = std::make_shared<Chooser>();
    chooser->target = back;
    app::FilePanels::setPresenter(chooser);
    data::ClientRow client;
    client.name = "bench";
    client.protocol = "ssh";
    auto model = app::FilesPanelModel::create(nullptr, client, nullptr, true);
    model->list->attach(core::RemoteFs::open("bench", connection), remote.string());
    while (model->list->loading.get()) {
        platform::MainQueue::drain();
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }

    const std::string keyPath = sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519);
    const std::string common = "-q -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath()) +
                               " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i " + shellQuote(keyPath) +
                               " -P " + std::to_string(sshd.port()) + " ";
    const auto sftpBatch = [&](const std::string& command) {
        const std::string batch = (folder / "batch").string();
        std::ofstream(batch) << command << "\n";
        const auto start = Clock::now();
        mustSucceed("sftp " + common + "-b " + shellQuote(batch) + " " + shellQuote(sshd.user() + "@127.0.0.1") +
                    " >/dev/null");
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto entry = [&](const std::string& name) {
        for (const auto& each : model->list->entries.get())
            if (each.name == name)
                return each;
        std::fprintf(stderr, "%s is not listed\n", name.c_str());
        std::exit(1);
    };
    const auto clear = [&](const fs::path& where) {
        for (const auto& each : fs::directory_iterator(where))
            fs::remove_all(each.path());
    };

    // The reference first, into the same folders the panel then writes.
    const double sftpUp = sftpBatch("put " + (local / "big.bin").string() + " " + (remote / "big.bin").string());
    const double sftpDown = sftpBatch("get " + (remote / "big.bin").string() + " " + (back / "big.bin").string());
    clear(remote);
    clear(back);
    const auto up = measure(*model, [&] { model->upload({(local / "big.bin").string()}); });
    const auto down = measure(*model, [&] { model->download({entry("big.bin")}); });
    report("1 GiB upload", BigSize, up, sftpUp);
    report("1 GiB download", BigSize, down, sftpDown);
    clear(remote);
    clear(back);

    const double sftpSmallUp = sftpBatch("put -r " + (local / "small").string() + " " + (remote / "small").string());
    const double sftpSmallDown = sftpBatch("get -r " + (remote / "small").string() + " " + (back / "small").string());
    clear(remote);
    clear(back);
    const auto smallUp = measure(*model, [&] { model->upload({(local / "small").string()}); });
    const auto smallDown = measure(*model, [&] { model->download({entry("small")}); });
    report("10,000 files upload", int64_t(SmallFiles) * SmallSize, smallUp, sftpSmallUp);
    report("10,000 files download", int64_t(SmallFiles) * SmallSize, smallDown, sftpSmallDown);

    model->shutDown();
    app::FilePanels::setPresenter(nullptr);
    connection->close();
    return 0;
}
