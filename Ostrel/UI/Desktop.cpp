#include "Ostrel/UI/Desktop.h"

#include "Ostrel/Guide/SystemBrowser.h"
#include "Ostrel/SignIn/SignInPage.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelData/SupabaseConfig.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cerrno>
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

// Starts the program with its arguments through no shell and does not wait for it: a double
// fork, so no zombie waits for a reaper. False when it could not be started.
bool startDetached(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& each : argv)
        args.push_back(const_cast<char*>(each.c_str()));
    args.push_back(nullptr);
    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        ::setsid();
        pid_t child;
        const int status = ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
        ::_exit(status == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        QProcess::startDetached(QStringLiteral("xdg-open"), {views::q(fileAddress)});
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
    auto* opening = new QProcess(qApp);
    const auto gone = [opening, failed] {
        opening->deleteLater();
        failed();
    };
    QObject::connect(opening, &QProcess::finished, opening, [opening, gone](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0)
            gone();
        else
            opening->deleteLater();
    });
    QObject::connect(opening, &QProcess::errorOccurred, opening, [gone](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            gone();
    });
    opening->start(QStringLiteral("xdg-open"), {url.toString()});
}

bool Desktop::openInBrowser(const std::optional<std::string>& program, const std::string& address,
                            const std::optional<std::string>& desktopId)
{
    const std::string command = program.value_or("xdg-open");
    if (!carriesSecrets(address))
        return startDetached({command, address});
    const auto page = keepPage(address, program ? SignInPage::folderFor(desktopId) : defaultBrowsersFolder());
    return page && startDetached({command, *page});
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
