// The folder listings of a tab's completion: in the tab's own shell (over its SSH connection,
// or on this computer for a local tab) and on another saved host through a background
// connection. They run on the engine's workers; what they need of the tab and the workspace is
// read on the main thread first, and the listing itself runs on the worker.

#include "Ostrel/Completion/CompletionController.h"
#include "Ostrel/Tabs/ListingFolder.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Tabs/SessionTab.h"

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelSessions/Ssh/SshConnection.h"

namespace ostrel::app {

namespace CompletionSupport = core::CompletionSupport;

namespace {

constexpr double OwnShellLimit = 3;     // seconds
constexpr double OtherHostLimit = 4;    // seconds

} // namespace

complete::DirectoryListing CompletionController::listDirectory(const complete::ListingQuery& query)
{
    const std::string path = complete::toUtf8(query.path);
    struct Tab {
        bool exists = false;
        std::shared_ptr<RemoteShell> remote;
        std::optional<std::string> workingDirectory;
        std::string protocol;
    };
    Tab state;
    try {
        state = platform::MainQueue::call([weak = weak_from_this()] {
            Tab out;
            auto self = weak.lock();
            auto tab = self ? self->m_tab.lock() : nullptr;
            if (!tab)
                return out;
            out.exists = true;
            if (tab->session() && tab->remoteShell)
                out.remote = tab->remoteShell(tab->session());
            out.workingDirectory = listingFolder(*tab);
            out.protocol = tab->clientProtocol();
            return out;
        });
    } catch (...) {
        return {};
    }
    if (!state.exists)
        return {};
    try {
        if (state.remote) {
            if (!path.starts_with('/') && !path.starts_with('~') && !state.workingDirectory)
                return {};   // relative to a folder nobody knows
            // The login shell reads it, whatever the tab's prompt runs.
            const std::string folder = state.workingDirectory.value_or("") + "\n" + path;
            const std::string prefix = complete::toUtf8(query.namePrefix);
            const auto line = CompletionSupport::listCommand(platform::ShellQuote::rulesOf(state.remote->loginShell().value_or("")),
                                                             path, prefix, state.workingDirectory,
                                                             m_listings.expected(folder, prefix));
            if (!line)
                return {};
            const auto result = state.remote->run(*line, OwnShellLimit);
            auto listing = CompletionSupport::parseListing(result.stdOut, query);
            listing.unfinished = result.timedOut || result.truncated;
            if (!listing.unfinished)
                m_listings.record(folder, prefix, listing);
            return listing;
        }
        if (state.protocol != "local")
            return {};
        return CompletionSupport::listLocal(query, state.workingDirectory, CompletionSupport::ListingLimit);
    } catch (...) {
        return {};
    }
}

complete::DirectoryListing CompletionController::listRemoteDirectory(const std::string& hostId,
                                                                     const complete::ListingQuery& query,
                                                                     const platform::CancelToken& cancel)
{
    struct Target {
        std::optional<data::ClientRow> client;
        std::shared_ptr<Connections> connections;
    };
    Target target;
    try {
        target = platform::MainQueue::call([weak = weak_from_this(), hostId] {
            Target out;
            auto self = weak.lock();
            auto app = self ? self->m_app.lock() : nullptr;
            const auto id = data::Guid::parse(hostId);
            const auto workspace = app ? app->workspace.get() : nullptr;
            if (!id || !workspace)
                return out;
            const auto client = workspace->client(*id);
            if (!client || !client->settings().backgroundConnections || !app->connections)
                return out;
            out.client = client;
            out.connections = app->connections;
            return out;
        });
    } catch (...) {
        return {};
    }
    if (!target.client || cancel.isCancelled())
        return {};
    try {
        const auto connection = target.connections->ssh(*target.client, Questions::Never, "completion");
        const std::string path = complete::toUtf8(query.path);
        const std::string folder = hostId + "\n" + path;
        const std::string prefix = complete::toUtf8(query.namePrefix);
        const auto line = CompletionSupport::listCommand(connection->loginShellRules(cancel), path, prefix, std::nullopt,
                                                         m_listings.expected(folder, prefix));
        if (!line)
            return {};
        const auto result = connection->run(*line, OtherHostLimit, cancel);
        auto listing = CompletionSupport::parseListing(result.stdOut, query);
        listing.unfinished = result.timedOut || result.truncated;
        if (!listing.unfinished)
            m_listings.record(folder, prefix, listing);
        return listing;
    } catch (...) {
        return {};
    }
}

} // namespace ostrel::app
