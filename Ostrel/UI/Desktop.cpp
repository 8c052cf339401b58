#include "Ostrel/UI/Desktop.h"

#include "Ostrel/Guide/SystemBrowser.h"
#include "Ostrel/SignIn/SignInPage.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelData/SupabaseConfig.h"
#include "OstrelPlatform/MainQueue.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::app {

namespace {

// How long a page for an address no sign-in holds is kept: the browser reads it at once.
constexpr std::chrono::minutes PageLife{5};

// Pages of addresses that carry secrets but belong to no sign-in; each goes after PageLife, the
// rest when the program ends.
std::vector<std::unique_ptr<SignInPage>>& keptPages()
{
    static std::vector<std::unique_ptr<SignInPage>> pages;
    return pages;
}

// A page for `address` in `folder`, kept for a while; its "file://" address, nothing when it
// could not be written.
std::optional<std::string> keepPage(const std::string& address, const std::filesystem::path& folder)
{
    std::unique_ptr<SignInPage> page;
    try {
        page = std::make_unique<SignInPage>(address, folder);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string fileAddress = page->fileAddress();
    SignInPage* kept = page.get();
    keptPages().push_back(std::move(page));
    if (qApp)
        QTimer::singleShot(PageLife, qApp, [kept] {
            auto& pages = keptPages();
            pages.erase(std::remove_if(pages.begin(), pages.end(), [kept](const auto& each) { return each.get() == kept; }),
                        pages.end());
        });
    return fileAddress;
}

std::filesystem::path defaultBrowsersFolder()
{
    return SignInPage::folderFor(SystemBrowser::defaultHandler("text/html"));
}

bool isOpenable(const std::string& address)
{
    return QUrl(views::q(address), QUrl::StrictMode).isValid() && data::SupabaseConfig::isAllowedAddress(address);
}

// Every program this file starts: `argv[0]`, found on PATH, started with `argv` through no shell
// and with this process's environment, in a session of its own with every signal at its
// default, so what reaches Ostrel's terminal or group never reaches it. Its caller never waits:
// a thread of its own reaps it, and `ended` (when given) then hears on the main thread whether
// it ended with status 0. False when it could not be started.
bool startProgram(const std::vector<std::string>& argv, std::function<void(bool succeeded)> ended = {})
{
    std::vector<char*> args;
    for (const auto& each : argv)
        args.push_back(const_cast<char*>(each.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return false;
    try {
        std::thread([pid, ended = std::move(ended)] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (ended)
                platform::MainQueue::post([ended, succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0] {
                    ended(succeeded);
                });
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the program runs all the same, and is reaped when Ostrel ends.
    }
    return true;
}

} // namespace

bool Desktop::carriesSecrets(const std::string& address)
{
    if (address.find_first_of("?#") != std::string::npos)
        return true;
    const size_t scheme = address.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(address.find('/', start), address.size());
    return address.find('@', start) < end;
}

void Desktop::openAddress(const std::string& address)
{
    if (!isOpenable(address))
        return;
    if (!carriesSecrets(address)) {
        QDesktopServices::openUrl(QUrl(views::q(address), QUrl::StrictMode));
        return;
    }
    if (const auto page = keepPage(address, defaultBrowsersFolder()))
        openLocalPage(*page);
}

std::unique_ptr<SignInPage> Desktop::openSignIn(const std::string& address)
{
    if (!isOpenable(address))
        return nullptr;
    std::unique_ptr<SignInPage> page;
    try {
        page = std::make_unique<SignInPage>(address, defaultBrowsersFolder());
    } catch (const std::exception&) {
        return nullptr;
    }
    openLocalPage(page->fileAddress());
    return page;
}

void Desktop::openLocalPage(const std::string& fileAddress)
{
    if (fileAddress.starts_with("file:///") && !carriesSecrets(fileAddress))
        startProgram({"xdg-open", fileAddress});
}

void Desktop::openWatched(const std::string& target, std::function<void()> failed)
{
    std::string shown = target;
    if (target.rfind('/', 0) != 0 && carriesSecrets(target)) {
        const auto page = isOpenable(target) ? keepPage(target, defaultBrowsersFolder()) : std::nullopt;
        if (!page) {
            failed();
            return;
        }
        shown = *page;
    }
    const QString text = views::q(shown);
    const QUrl url = shown.rfind('/', 0) == 0 ? QUrl::fromLocalFile(text) : QUrl(text);
    const bool started = startProgram({"xdg-open", url.toString().toStdString()}, [failed](bool succeeded) {
        if (!succeeded)
            failed();
    });
    if (!started)
        failed();
}

bool Desktop::openInBrowser(const std::optional<std::string>& program, const std::string& address,
                            const std::optional<std::string>& desktopId)
{
    const std::string command = program.value_or("xdg-open");
    if (!carriesSecrets(address))
        return startProgram({command, address});
    const auto page = keepPage(address, program ? SignInPage::folderFor(desktopId) : defaultBrowsersFolder());
    return page && startProgram({command, *page});
}

void Desktop::copySecret(const std::string& text, std::chrono::milliseconds clearAfter)
{
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    const QString value = views::q(text);
    auto* data = new QMimeData;
    data->setText(value);
    // Clipboard managers of KDE and others keep no history of data marked so.
    data->setData("x-kde-passwordManagerHint", QByteArray("secret"));
    clipboard->setMimeData(data);
    QTimer::singleShot(static_cast<int>(clearAfter.count()), qApp, [value] {
        auto* later = QGuiApplication::clipboard();
        if (later && later->text() == value)
            later->clear();
    });
}

void Desktop::requestAttention()
{
    // A duration of 0 keeps the mark until the window is active again.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->isWindow())
            QApplication::alert(window, 0);
}

} // namespace ostrel::app
