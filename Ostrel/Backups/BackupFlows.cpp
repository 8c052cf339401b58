#include "Ostrel/Backups/BackupFlows.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/When.h"
#include "OstrelAppCore/Backups/Backups.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelVault/BackupManager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <future>
#include <memory>

namespace ostrel::app {

const char* const BackupFlows::folderPanelTitle =
    "Folder for automatic backups (iCloud Drive, Dropbox, a network share, a USB drive)";
const char* const BackupFlows::restoreFailed = "Couldn't finish the restore, and nothing was replaced";

namespace {

// Runs `work` on the shared pool and serves the main thread's events until it is done; its
// value or its exception comes back here.
template <class F> auto offMainThread(F work) -> decltype(work())
{
    using Result = decltype(work());
    auto loop = std::make_shared<QEventLoop>();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto* target = loop.get();
    platform::TaskPool::shared().post([work = std::move(work), promise, target] {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
        QMetaObject::invokeMethod(target, "quit", Qt::QueuedConnection);
    });
    // The quit is queued to the loop, so it is not lost when the work ends before exec runs.
    loop->exec();
    return future.get();
}

// Runs `work` on the shared pool behind an alert that says what runs and offers Cancel; the alert
// goes when the work ends. Nothing when the person ended the alert first: the work is told to
// stop and waited for, which a derivation left to its own thread ends at once.
template <class F>
auto cancellableOffMainThread(const std::string& title, const std::string& message, F work)
    -> std::optional<decltype(work(platform::CancelToken()))>
{
    using Result = decltype(work(platform::CancelToken()));
    // Touched on the main thread only, apart from the promise and the stop.
    struct Run {
        std::promise<Result> promise;
        platform::CancelSource stop;
        std::function<void()> endAlert;
        bool ended = false;
    };
    auto run = std::make_shared<Run>();
    auto future = run->promise.get_future();
    Prompts::working(title, message, [&](std::function<void()> endAlert) {
        run->endAlert = std::move(endAlert);
        platform::TaskPool::shared().post([work = std::move(work), run] {
            try {
                run->promise.set_value(work(run->stop.token()));
            } catch (...) {
                run->promise.set_exception(std::current_exception());
            }
            platform::MainQueue::post([run] {
                run->ended = true;
                run->endAlert();
            });
        });
        return true;
    });
    if (run->ended)
        return future.get();
    run->stop.cancel();
    // Waited for by its own end, not by the main queue's post of it: once the alert has gone,
    // the queue need not be the event loop's any more.
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return std::nullopt;
}

std::shared_ptr<vault::VaultStore> openStore(AppState& app)
{
    return app.session ? app.session->vault() : nullptr;
}

void announce(AppState& app)
{
    if (const auto workspace = app.workspace.get())
        workspace->notifyChanged();
}

std::string restoreQuestion(const vault::BackupContents& contents, bool canMerge)
{
    std::string text = "Backup made " + When::longText(contents.createdAt) + " on " + contents.machine + ".\n\n";
    bool first = true;
    for (const auto& [label, count] : core::Backups::summaryRows(contents.summary)) {
        if (!first)
            text += "\n";
        first = false;
        text += label + ": " + std::to_string(count);
    }
    if (canMerge) {
        text += "\n\nReplace wipes what this computer has and puts the backup in its place. Ostrel makes a "
                "backup of the current vault first.";
        text += "\n\nMerge keeps what this computer has and adds what is missing. When the same item is in "
                "both, the newer one is kept.";
    }
    return text;
}

} // namespace

std::optional<std::string> BackupFlows::askPassword(const std::string& title, const std::string& note, bool setting,
                                                    const std::string& confirm)
{
    std::string shown = note;
    for (;;) {
        std::vector<AlertField> fields{{"Backup password", "", Echo::Secure}};
        if (setting)
            fields.push_back({"Backup password again", "", Echo::Secure});
        const auto typed = Prompts::fields(title, shown, confirm, fields);
        if (!typed || typed->empty())
            return std::nullopt;
        const auto again = setting && typed->size() > 1 ? std::optional((*typed)[1]) : std::nullopt;
        const auto problem = core::Backups::passwordProblem((*typed)[0], again);
        if (!problem)
            return (*typed)[0];
        // The problem never piles up across retries: always over the note first given.
        shown = *problem + "\n\n" + note;
    }
}

std::optional<std::filesystem::path> BackupFlows::backUpNow(AppState& app, bool firstTime)
{
    const auto store = openStore(app);
    if (!store)
        return std::nullopt;
    vault::BackupManager manager(store);
    const auto stored = manager.password();
    std::optional<std::string> typed;
    if (!stored) {
        typed = askPassword(firstTime ? "Back up your vault" : "Set a backup password", core::Backups::setPasswordNote,
                            true, "Continue");
        if (!typed)
            return std::nullopt;
    }
    FilePanels::SaveRequest request;
    request.title = "Save the backup";
    request.proposedName = vault::VaultBackup::fileName(data::Timestamp::now());
    request.extensions = {"obackup"};
    if (const auto folder = manager.folder())
        request.start = std::filesystem::path(*folder);
    const auto file = FilePanels::save(request);
    if (!file)
        return std::nullopt;
    const std::string password = stored ? *stored : *typed;
    try {
        const auto written = offMainThread([&manager, file = *file, password] {
            return manager.backupToFile(file, password);
        });
        if (!manager.password())
            manager.setPassword(password);
        announce(app);
        return written;
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't write the backup", error);
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> BackupFlows::chooseFolder(const std::optional<std::string>& current)
{
    FilePanels::OpenRequest request;
    request.title = folderPanelTitle;
    request.folders = true;
    if (current)
        request.start = std::filesystem::path(*current);
    return FilePanels::open(request);
}

std::optional<vault::BackupContents> BackupFlows::pickAndOpen()
{
    FilePanels::OpenRequest request;
    request.title = "Choose a Ostrel backup";
    request.extensions = {"obackup"};
    const auto file = FilePanels::open(request);
    if (!file)
        return std::nullopt;
    std::optional<Bytes> bytes;
    try {
        bytes = readPicked(*file);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't read the file", error);
        return std::nullopt;
    }
    auto password = askPassword("Backup password", "Enter the password this backup was made with.", false,
                                "Open backup");
    while (password) {
        try {
            return openWithCancel(*bytes, *password);
        } catch (const vault::BackupError& error) {
            if (error.problem() != vault::BackupProblem::wrongPassword) {
                Prompts::inform(error.what());
                return std::nullopt;
            }
        } catch (const std::exception& error) {
            Prompts::failed("Couldn't open that backup", error);
            return std::nullopt;
        }
        password = askPassword("Backup password", "That wasn't the right password. Try again.", false, "Open backup");
    }
    return std::nullopt;
}

Bytes BackupFlows::readPicked(const std::filesystem::path& file)
{
    auto bytes = offMainThread([&file] { return platform::Files::readOutside(file, vault::VaultBackup::maxFileBytes); });
    if (!bytes)
        throw platform::FileError("The file " + file.string() + " does not exist.");
    return std::move(*bytes);
}

std::optional<vault::BackupContents> BackupFlows::openWithCancel(ByteView bytes, const std::string& password)
{
    return cancellableOffMainThread("Opening the backup…", "Ostrel is working out the key from the backup password.",
                                    [bytes, &password](const platform::CancelToken& cancel) {
                                        return vault::VaultBackup::open(bytes, password, cancel);
                                    });
}

RestoreMode BackupFlows::askRestore(const vault::BackupContents& contents, bool canMerge)
{
    const std::string message = restoreQuestion(contents, canMerge);
    if (canMerge) {
        const auto chosen =
            Prompts::choose("Restore this backup?", message, {"Replace", "Merge", "Cancel"}, Destructive::Yes);
        return chosen == 0u ? RestoreMode::replace : chosen == 1u ? RestoreMode::merge : RestoreMode::cancel;
    }
    const auto chosen = Prompts::choose("Restore this backup?", message, {"Restore", "Cancel"}, Destructive::No);
    return chosen == 0u ? RestoreMode::replace : RestoreMode::cancel;
}

bool BackupFlows::restore(AppState& app)
{
    const auto store = openStore(app);
    if (!store)
        return false;
    const auto contents = pickAndOpen();
    if (!contents)
        return false;
    const RestoreMode mode = askRestore(*contents, true);
    if (mode == RestoreMode::cancel)
        return false;
    vault::BackupManager manager(store);
    if (mode == RestoreMode::merge) {
        try {
            const auto result = manager.merge(*contents);
            Prompts::inform(core::Backups::mergeText(result));
            announce(app);
            return true;
        } catch (const std::exception& error) {
            Prompts::failed(restoreFailed, error);
            return false;
        }
    }
    if (!manager.password()) {
        const auto chosen = askPassword(
            "Set a backup password",
            std::string("Before replacing, Ostrel backs up what this computer has now. Choose the password for that "
                        "backup. ") + core::Backups::setPasswordNote,
            true, "Continue");
        if (!chosen)
            return false;
        manager.setPassword(*chosen);
    }
    const auto password = manager.password();
    if (!password || !app.session)
        return false;
    const auto safetyFolder = std::filesystem::path(core::Backups::safetyFolder(app.session->store().folder().string()));
    try {
        const auto safety = offMainThread([&manager, &contents, safetyFolder, typed = *password] {
            return manager.replace(*contents, safetyFolder, typed);
        });
        Prompts::inform("Restored. Your previous vault was backed up first:\n\n" + safety.string());
        announce(app);
        return true;
    } catch (const std::exception& error) {
        Prompts::failed(restoreFailed, error);
        return false;
    }
}

} // namespace ostrel::app
