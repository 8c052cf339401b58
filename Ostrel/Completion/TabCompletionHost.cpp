#include "Ostrel/Completion/TabCompletionHost.h"

#include "Ostrel/Completion/CompletionController.h"

namespace ostrel::app {

using complete::Text;

std::vector<complete::SavedHost> TabCompletionHost::savedHosts(const std::vector<data::ClientRow>& clients)
{
    std::vector<complete::SavedHost> out;
    for (const auto& client : clients) {
        if (client.protocol != "ssh" || !client.host || client.host->empty())
            continue;
        complete::SavedHost host;
        host.id = complete::fromUtf8(client.id.description());
        host.name = complete::fromUtf8(client.name);
        host.host = complete::fromUtf8(*client.host);
        if (client.username)
            host.user = complete::fromUtf8(*client.username);
        host.port = client.port.value_or(22);
        host.aliases = {host.name};
        out.push_back(std::move(host));
    }
    return out;
}

void TabCompletionHost::setHosts(std::vector<complete::SavedHost> hosts)
{
    std::lock_guard lock(m_lock);
    m_hosts = std::move(hosts);
}

std::vector<complete::SavedHost> TabCompletionHost::findSavedHosts(const Text& prefix)
{
    std::vector<complete::SavedHost> hosts;
    {
        std::lock_guard lock(m_lock);
        hosts = m_hosts;
    }
    if (prefix.empty())
        return hosts;
    const Text lower = complete::lowercased(prefix);
    std::erase_if(hosts, [&](const complete::SavedHost& h) {
        return !complete::lowercased(h.host).starts_with(lower) && !complete::lowercased(h.name).starts_with(lower);
    });
    return hosts;
}

complete::DirectoryListing TabCompletionHost::listDirectory(const complete::ListingQuery& query,
                                                            const platform::CancelToken&)
{
    auto owner = controller.lock();
    if (!owner)
        return {};
    return owner->listDirectory(query);
}

complete::DirectoryListing TabCompletionHost::listRemoteDirectory(const Text& hostId, const complete::ListingQuery& query,
                                                                  const platform::CancelToken& cancel)
{
    auto owner = controller.lock();
    if (!owner)
        return {};
    return owner->listRemoteDirectory(complete::toUtf8(hostId), query, cancel);
}

} // namespace ostrel::app
