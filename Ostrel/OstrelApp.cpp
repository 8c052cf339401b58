#include "Ostrel/OstrelApp.h"

#include "Ostrel/ReportsFeature.h"
#include "Ostrel/WorkspaceHost.h"
#include "Ostrel/views/MainView.h"
#include "Ostrel/views/QtMainQueue.h"
#include "Ostrel/views/Theme.h"
#include "OstrelAppCore/AppSettings.h"
#include "OstrelAppCore/DemoIdentity.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Product.h"

#include <QApplication>
#include <QLabel>
#include <QSessionManager>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ostrel::app {

namespace {

namespace fs = std::filesystem;

int quitPipe[2] = {-1, -1};

// SIGTERM and SIGINT end the application through its event loop, so the vault is flushed and
// the lock released as on any quit.
void requestQuit(int)
{
    const char byte = 'q';
    (void)!::write(quitPipe[1], &byte, 1);
}

void installQuitSignals(QApplication& application)
{
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The demo's vault lives in a folder of its own, made exclusively and removed at the end.
struct DemoFolder {
    fs::path path;
    DemoFolder()
    {
        std::string pattern = (platform::Paths::privateTemp() / "demo-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~DemoFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

} // namespace

std::optional<std::string> OstrelApp::argument(const std::vector<std::string>& arguments, std::string_view name)
{
    const auto at = std::find(arguments.begin(), arguments.end(), name);
    if (at == arguments.end() || at + 1 == arguments.end())
        return std::nullopt;
    return *(at + 1);
}

int OstrelApp::run(int argc, char** argv, StartDecision decision)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const bool demo = core::DemoIdentity::isDemo(arguments);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(product::name.data(), static_cast<int>(product::name.size())));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(product::applicationId.data(),
                                                          static_cast<int>(product::applicationId.size())));
    installQtMainQueue();
    installQuitSignals(application);

    // A demo keeps its settings in its own folder, so it never changes the person's.
    std::unique_ptr<DemoFolder> demoFolder = demo ? std::make_unique<DemoFolder>() : nullptr;
    auto settings = std::make_shared<core::AppSettings>(
        demoFolder ? std::optional<fs::path>(demoFolder->path / "settings.json") : std::nullopt);
    ThemeController::apply(argument(arguments, "--theme").value_or(settings->theme()));
    ReportsFeature::start(settings, {.isDemo = demo});

    std::unique_ptr<WorkspaceHost> host;
    QWidget* window = nullptr;
    if (demo && demoFolder && !demoFolder->path.empty()) {
        host = WorkspaceHost::startDemo(demoFolder->path / "data");
        window = showMainWindow(*host);
    } else {
        auto* notice = new QLabel(QStringLiteral("Signing in is not part of this build; start it with --demo."));
        notice->setAttribute(Qt::WA_DeleteOnClose);
        notice->setAlignment(Qt::AlignCenter);
        notice->setMargin(40);
        notice->resize(720, 520);
        notice->show();
        window = notice;
    }
    window->setWindowTitle(QStringLiteral("Ostrel"));

    // The desktop session ending quits like any other quit.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                     [](QSessionManager&) { QCoreApplication::quit(); });
    const int status = application.exec();

    if (host && host->workspace()) {
        try {
            host->session()->vault()->flush();
        } catch (const std::exception&) {
            // The demo's vault goes with its folder.
        }
    }
    host.reset();
    if (decision.lock)
        decision.lock->release();
    return status;
}

} // namespace ostrel::app
