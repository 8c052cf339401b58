#include "Ostrel/Tunnels/TunnelsModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"

#include "OstrelAppCore/Terminal/Tunnels.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"

#include <algorithm>

namespace ostrel::app {

using platform::MainQueue;

namespace {

std::string sentence(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

} // namespace

TunnelsModel::TunnelsModel(const std::shared_ptr<AppState>& state, data::ClientRow row)
    : app(state), client(std::move(row))
{
    saved.set(client.settings().tunnels);
    clientName.set(client.name);
}

TunnelsModel::~TunnelsModel()
{
    m_timer.cancel();
}

void TunnelsModel::setNote(std::string text, bool isError)
{
    note.set(std::move(text));
    noteIsError.set(isError);
}

void TunnelsModel::start()
{
    const auto state = app.lock();
    // Sought once: a failure stays until the sheet is opened again.
    if (state && state->connections && !m_sought) {
        m_sought = true;
        platform::TaskPool::shared().post([self = shared_from_this(), connections = state->connections, row = client] {
            std::shared_ptr<sessions::SshConnection> found;
            std::exception_ptr failure;
            try {
                found = connections->ssh(row, Questions::MayAsk, "tunnels");
            } catch (...) {
                failure = std::current_exception();
            }
            MainQueue::post([self, found, failure] {
                if (failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& error) {
                        self->setNote(Connections::explain(error), true);
                    } catch (...) {
                        self->setNote("Something went wrong.", true);
                    }
                    return;
                }
                self->connection = found;
                self->connected.set(true);
                self->setNote("", false);
                self->render();
            });
        });
    }
    m_timer.cancel();
    m_timer = MainQueue::every(refreshInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->render();
    });
}

void TunnelsModel::stopRefresh()
{
    m_timer.cancel();
    m_timer = {};
}

void TunnelsModel::render()
{
    auto listed = connection ? connection->forwards()->list() : std::vector<sessions::PortForwardInfo>{};
    if (listed != active.get())
        active.set(std::move(listed));
}

void TunnelsModel::startTunnel()
{
    if (!connection || !connection->isConnected()) {
        setNote(notConnected, true);
        return;
    }
    data::TunnelSpec spec;
    try {
        spec = core::Tunnels::parse(kind.get(), listenPort.get(), target.get());
    } catch (const std::exception& error) {
        setNote(error.what(), true);
        return;
    }
    const auto forward = core::Tunnels::forward(spec);
    platform::TaskPool::shared().post([self = shared_from_this(), forwards = connection->forwards(), spec, forward] {
        std::exception_ptr failure;
        try {
            forwards->start(forward);
        } catch (...) {
            failure = std::current_exception();
        }
        MainQueue::post([self, spec, forward, failure] {
            if (failure) {
                self->setNote("Couldn't start the tunnel: " + sentence(failure), true);
                return;
            }
            const auto state = self->app.lock();
            if (const auto workspace = state ? state->workspace.get() : nullptr)
                workspace->audit("session", "tunnel.open", self->client.name,
                             data::JSONValue::obj({{"tunnel", data::JSONValue(forward.description())}}));
            self->setNote(startedNote, false);
            // The box as it is now counts, not as it was when Start was pressed.
            if (self->keep.get()) {
                auto kept = spec;
                kept.autoStart = true;
                self->save(kept);
            }
            self->render();
        });
    });
}

void TunnelsModel::stop(const std::array<uint8_t, 16>& id)
{
    if (connection)
        connection->forwards()->stop(id);
    render();
}

data::ClientOptions TunnelsModel::currentOptions() const
{
    const auto state = app.lock();
    if (const auto workspace = state ? state->workspace.get() : nullptr)
        if (const auto fresh = workspace->client(client.id))
            return fresh->settings();
    return client.settings();
}

void TunnelsModel::save(data::TunnelSpec tunnel)
{
    auto options = currentOptions();
    const bool known = std::any_of(options.tunnels.begin(), options.tunnels.end(),
                                   [&](const data::TunnelSpec& each) { return core::Tunnels::same(each, tunnel); });
    if (!known)
        options.tunnels.push_back(std::move(tunnel));
    store(options, notSavedPrefix);
}

void TunnelsModel::forget(const data::TunnelSpec& tunnel)
{
    auto options = currentOptions();
    std::erase_if(options.tunnels, [&](const data::TunnelSpec& each) { return core::Tunnels::same(each, tunnel); });
    store(options, notChangedPrefix);
}

bool TunnelsModel::store(const data::ClientOptions& options, const std::string& failure)
{
    const auto state = app.lock();
    const auto workspace = state ? state->workspace.get() : nullptr;
    // Without a vault nothing would be kept: the list shows what is stored, so it stays.
    if (!workspace) {
        setNote(failure + vaultClosed, true);
        return false;
    }
    try {
        workspace->updateClientOptions(client.id, options);
    } catch (const std::exception& error) {
        setNote(failure + error.what(), true);
        return false;
    }
    saved.set(options.tunnels);
    if (const auto fresh = workspace->client(client.id)) {
        client = *fresh;
        clientName.set(client.name);
    }
    return true;
}

std::string TunnelsModel::line(const sessions::PortForwardInfo& info)
{
    std::string out = info.spec.description();
    if (info.boundPort != 0 && info.boundPort != info.spec.bindPort)
        out += "   (listening on " + std::to_string(info.boundPort) + ")";
    // A loopback port shuts out other computers, not the other accounts of this one, and a
    // proxy reaches whatever the server does.
    if (info.spec.kind == sessions::PortForwardKind::Dynamic)
        out += "   any account on this computer can use this proxy";
    if (info.lastError)
        out += "   " + *info.lastError;
    return out;
}

} // namespace ostrel::app
