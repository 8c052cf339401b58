#pragma once
// One tab's window for the completion engine: the saved SSH hosts of the workspace, rebuilt by
// the controller on each refresh, and the folder listings, which it forwards to the tab's
// controller. The engine calls every member from its workers, several at once; the saved-host
// list is swapped and copied under a lock. A listing never fails: anything wrong is no entries.

#include "OstrelComplete/Model/CompletionModel.h"
#include "OstrelData/ClientRows.h"

#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::app {

class CompletionController;

class TabCompletionHost final : public complete::CompletionHost {
public:
    // Set once, by the controller that owns this host, before the engine first calls.
    std::weak_ptr<CompletionController> controller;

    // The saved clients that can be offered: "ssh" ones with a host.
    static std::vector<complete::SavedHost> savedHosts(const std::vector<data::ClientRow>& clients);
    void setHosts(std::vector<complete::SavedHost> hosts);

    complete::DirectoryListing listDirectory(const complete::ListingQuery& query,
                                             const platform::CancelToken& cancel) override;
    // An empty prefix gives every host; otherwise those whose address or name begins with it,
    // ignoring case. Aliases are the engine's business.
    std::vector<complete::SavedHost> findSavedHosts(const complete::Text& prefix) override;
    complete::DirectoryListing listRemoteDirectory(const complete::Text& hostId, const complete::ListingQuery& query,
                                                   const platform::CancelToken& cancel) override;

private:
    std::mutex m_lock;   // guards m_hosts
    std::vector<complete::SavedHost> m_hosts;
};

} // namespace ostrel::app
