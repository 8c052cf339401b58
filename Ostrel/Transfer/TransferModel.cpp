#include "Ostrel/Transfer/TransferModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Files/ReplaceQuestion.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Files/DirectCopy.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::app {

namespace {

constexpr const char* Separator = "  \u00B7  ";
constexpr const char* Arrow = " \u2192 ";

std::string plural(int64_t count, const std::string& noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string explain(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return Connections::explain(error);
    } catch (...) {
        return "The connection failed.";
    }
}

// Whether the target folder is one of the copied folders or lies inside one, on one place.
bool intoItself(const std::vector<core::RemoteFileEntry>& items, const std::string& targetDir)
{
    for (const auto& item : items) {
        if (!item.isDirectory)
            continue;
        std::string folder = item.fullPath;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (targetDir == folder || targetDir.starts_with(folder == "/" ? folder : folder + "/"))
            return true;
    }
    return false;
}

} // namespace

std::shared_ptr<TransferModel> TransferModel::make(const std::shared_ptr<AppState>& app, const core::TransferRequest& request)
{
    std::shared_ptr<TransferModel> model(new TransferModel(app));
    model->left->choice.set(request.leftClient);
    model->left->start = request.leftPath;
    model->right->start = core::TransferPaths::localStart(request.rightPath, core::TransferPaths::processEnvironment(),
                                                          platform::Paths::home().string());
    model->pattern = request.pattern;
    for (const auto& side : {model->left, model->right})
        side->list->filesDropped = [weak = std::weak_ptr<TransferModel>(model),
                                    weakSide = std::weak_ptr<Side>(side)](const std::vector<std::string>& paths) {
            const auto self = weak.lock();
            const auto target = weakSide.lock();
            if (self && target)
                self->copyDropped(paths, *target);
        };
    return model;
}

TransferModel::TransferModel(const std::shared_ptr<AppState>& app)
    : m_app(app), m_transfers(core::FilesAudit::forWorkspace(app ? app->workspace.get() : nullptr))
{
    background = [](std::function<void()> work) { platform::TaskPool::shared().post(std::move(work)); };
    askReplace = askToReplace;
}

std::vector<TransferModel::Place> TransferModel::places() const
{
    std::vector<Place> out{{"This computer", std::nullopt}};
    const auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    if (workspace)
        for (const auto& client : workspace->clients())
            if (client.protocol == "ssh")
                out.push_back({client.name + "   " + client.address(), client.id});
    return out;
}

void TransferModel::openIfNeeded()
{
    for (const auto& side : {left, right})
        if (!side->isOpen() && side->opening == 0)
            open(*side);
}

void TransferModel::open(Side& side)
{
    const int64_t generation = ++side.opening;
    const std::optional<std::string> taken = std::exchange(side.start, std::nullopt);
    const auto app = m_app.lock();
    const auto workspace = app ? app->workspace.get() : nullptr;
    std::optional<data::ClientRow> client;
    if (side.choice.get() && workspace)
        client = workspace->client(*side.choice.get());
    side.client = client;
    side.connection.reset();
    if (!client) {
        side.list->attach(core::RemoteFs::local(), taken && !taken->empty() ? taken : std::nullopt);
        return;
    }
    const auto connections = app ? app->connections : nullptr;
    if (!connections)
        return;
    side.list->statusIsError.set(false);
    side.list->status.set("Connecting to " + client->name + "\u2026");
    const std::shared_ptr<Side> held = &side == left.get() ? left : right;
    background([weak = weak_from_this(), weakSide = std::weak_ptr<Side>(held), connections, client = *client, generation,
                taken, run = background] {
        std::shared_ptr<sessions::SshConnection> connection;
        std::shared_ptr<core::RemoteFs> fs;
        std::exception_ptr failure;
        try {
            connection = connections->ssh(client, Questions::MayAsk, "files");
            fs = core::RemoteFs::open(client.name, connection);
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([weak, weakSide, connection, fs, failure, generation, taken, run] {
            const auto self = weak.lock();
            const auto target = weakSide.lock();
            if (!self || !target || target->opening != generation) {
                // Someone chose another place meanwhile: this one is not shown.
                if (fs)
                    run([fs] { fs->close(); });
                return;
            }
            if (failure) {
                target->list->statusIsError.set(true);
                target->list->status.set(explain(failure));
                return;
            }
            target->connection = connection;
            target->list->attach(fs, core::TransferPaths::remoteStart(taken, fs->home()));
            if (target == self->left)
                self->applyPattern(*target);
        });
    });
}

void TransferModel::applyPattern(Side& side)
{
    if (!pattern || platform::Text::trimWhitespaceAndNewlines(*pattern).empty())
        return;
    // The selection is made once the listing the attach started has arrived.
    auto list = side.list;
    auto id = std::make_shared<uint64_t>(0);
    *id = list->loading.observe([weakList = std::weak_ptr<FileListModel>(list), id, wanted = *pattern] {
        const auto held = weakList.lock();
        if (!held || held->loading.get())
            return;
        held->loading.removeObserver(*id);
        held->selectMatching(wanted);
    });
    if (!list->loading.get()) {
        list->loading.removeObserver(*id);
        list->selectMatching(*pattern);
    }
}

void TransferModel::copy(Side& from, Side& to)
{
    if (m_running)
        return;
    if (!from.isOpen() || !to.isOpen()) {
        statusIsError.set(true);
        status.set("Open a place on both sides first.");
        return;
    }
    auto items = from.list->selection();
    if (items.empty()) {
        statusIsError.set(true);
        status.set("Select the files or folders to copy first.");
        return;
    }
    std::string targetDir = to.list->current.get();
    // Copying a folder into itself would recurse until the disk is full. What the paths show
    // is answered here; a link on the way is found on the server by the copy itself.
    if (from.list->fs.get()->sameSystem(*to.list->fs.get()) && intoItself(items, targetDir)) {
        statusIsError.set(true);
        status.set("A folder can't be copied into itself.");
        return;
    }
    if (direct.get() && from.client && to.client && from.connection) {
        copyDirect(from, to, std::move(items), std::move(targetDir));
        return;
    }
    if (direct.get()) {
        statusIsError.set(false);
        status.set("Direct copy needs a host on both sides; copying through this computer instead.");
    }
    const std::shared_ptr<Side> target = &to == left.get() ? left : right;
    copyThrough(from.list->fs.get(), target, std::move(items), std::move(targetDir), true);
}

void TransferModel::finish(const std::shared_ptr<platform::CancelSource>& run, std::exception_ptr failure, Side& target,
                           std::function<void()> success)
{
    if (!failure) {
        target.list->go(target.list->current.get(), Record::No);
        success();
    } else if (isCancellation(failure) || run->isCancelled()) {
        target.list->go(target.list->current.get(), Record::No);
        statusIsError.set(false);
        status.set(cancelledText(failure, "Cancelled. Files already copied stay where they are."));
    } else {
        statusIsError.set(true);
        status.set("The copy stopped: " + describe(failure));
    }
    if (m_running == run)
        m_running.reset();
    busy.set(false);
}

std::shared_ptr<std::promise<void>> TransferModel::startCopy()
{
    auto ended = std::make_shared<std::promise<void>>();
    m_copyEnded = ended->get_future().share();
    return ended;
}

void TransferModel::copyDirect(Side& from, Side& to, std::vector<core::RemoteFileEntry> items, std::string targetDir)
{
    auto ended = startCopy();
    auto run = std::make_shared<platform::CancelSource>();
    m_running = run;
    busy.set(true);
    const std::string sourceName = from.client->name;
    const std::string targetName = to.client->name;
    const data::ClientRow targetClient = *to.client;
    const std::shared_ptr<Side> target = &to == left.get() ? left : right;
    const auto progress = [weak = weak_from_this(), run, sourceName, targetName](int index, int count, const std::string& name) {
        platform::MainQueue::post([weak, run, index, count, name, sourceName, targetName] {
            // A late report would overwrite the final text.
            const auto self = weak.lock();
            if (!self || self->m_running != run)
                return;
            self->statusIsError.set(false);
            self->status.set("Direct copy " + std::to_string(index) + " of " + std::to_string(count) + ": " + name
                             + Separator + sourceName + Arrow + targetName);
        });
    };
    background([self = shared_from_this(), connection = from.connection, source = from.list->fs.get(),
                destination = to.list->fs.get(), items, targetDir, targetClient, sourceName, targetName, target, run,
                progress, ended] {
        std::exception_ptr failure;
        try {
            core::Transfers::refuseIntoItself(*source, *destination, items, targetDir);
            core::Transfers::refuseOntoItself(*source, *destination, items, targetDir);
            core::DirectCopy::run(*connection, sourceName, items, targetClient, targetDir, progress, run->token(),
                                  std::dynamic_pointer_cast<sessions::SftpClient>(destination->sftp()));
        } catch (...) {
            failure = std::current_exception();
        }
        ended->set_value();
        platform::MainQueue::post([self, failure, items, targetDir, sourceName, targetName, target, run] {
            self->finish(run, failure, *target, [&] {
                const auto app = self->m_app.lock();
                if (const auto workspace = app ? app->workspace.get() : nullptr) {
                    data::JSONObject detail;
                    detail.set("files", data::JSONValue(static_cast<int64_t>(items.size())));
                    detail.set("direct", data::JSONValue(true));
                    detail.set("to", data::JSONValue(targetDir));
                    workspace->audit("files", "files.transfer", sourceName + Arrow + targetName, data::JSONValue(detail));
                }
                self->statusIsError.set(false);
                self->status.set("Copied " + plural(static_cast<int64_t>(items.size()), "item") + " directly from "
                                 + sourceName + " to " + targetName + ".");
            });
        });
    });
}

void TransferModel::copyThrough(std::shared_ptr<core::RemoteFs> source, std::shared_ptr<Side> target,
                                std::vector<core::RemoteFileEntry> items, std::string targetDir, bool percentages)
{
    const auto destination = target->list->fs.get();
    auto ended = startCopy();
    auto run = std::make_shared<platform::CancelSource>();
    m_running = run;
    busy.set(true);
    const std::string route = std::string(Separator) + source->name() + Arrow + destination->name();
    const auto progress = [weak = weak_from_this(), route, percentages](const core::TransferProgress& report) {
        platform::MainQueue::post([weak, route, percentages, report] {
            const auto self = weak.lock();
            if (!self || !self->busy.get())
                return;
            core::TransferProgress shown = report;
            if (!percentages)
                shown.total = 0;
            self->statusIsError.set(false);
            self->status.set(shown.text() + route);
        });
    };
    const auto ask = [weak = weak_from_this()](const std::string& name) {
        return platform::MainQueue::call([weak, name] {
            const auto self = weak.lock();
            return self && self->askReplace ? self->askReplace(name) : core::TransferConflict::skip;
        });
    };
    background([self = shared_from_this(), source, destination, items, targetDir, target, run, progress, ask, ended] {
        std::pair<int, int> counts{0, 0};
        std::exception_ptr failure;
        try {
            counts = self->m_transfers.copy(*source, items, *destination, targetDir, ask, progress,
                                            run->token());
        } catch (...) {
            failure = std::current_exception();
        }
        ended->set_value();
        platform::MainQueue::post([self, failure, counts, source, destination, target, run] {
            self->finish(run, failure, *target, [&] {
                std::string text = "Copied " + plural(counts.first, "file");
                if (counts.second >= 1)
                    text += ", skipped " + std::to_string(counts.second);
                self->statusIsError.set(false);
                self->status.set(text + " from " + source->name() + " to " + destination->name() + ".");
            });
        });
    });
}

void TransferModel::copyDropped(const std::vector<std::string>& paths, Side& side)
{
    if (m_running || !side.isOpen())
        return;
    auto items = core::Transfers::localItems(paths);
    if (items.empty())
        return;
    // Files dropped from this computer onto a view of this computer: the same check as the
    // button's (the copy engine refuses it too, for every other road).
    if (!side.client && intoItself(items, side.list->current.get())) {
        statusIsError.set(true);
        status.set("A folder can't be copied into itself.");
        return;
    }
    const std::shared_ptr<Side> target = &side == left.get() ? left : right;
    copyThrough(core::RemoteFs::local(), target, std::move(items), side.list->current.get(), false);
}

void TransferModel::cancel()
{
    if (m_running)
        m_running->cancel();
}

void TransferModel::close(std::chrono::milliseconds wait)
{
    cancel();
    // A cancelled copy removes what it left half-written through these same connections: closed
    // under it, the removals fail and the temporaries stay on the server. A copy that does not
    // end in time (a server that stopped answering) has its connections closed all the same.
    const std::shared_future<void> ended = m_copyEnded;
    for (const auto& side : {left, right})
        if (const auto fs = side->list->fs.get())
            background([fs, ended, wait] {
                if (ended.valid())
                    ended.wait_for(wait);
                fs->close();
            });
}

void TransferModel::closeAndWait(std::chrono::milliseconds wait)
{
    close(wait);
    if (m_copyEnded.valid())
        m_copyEnded.wait_for(wait);
}

} // namespace ostrel::app
