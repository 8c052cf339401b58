#include "Ostrel/Team/TeamModel.h"

#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

namespace ostrel::app {

std::shared_ptr<TeamModel> TeamModel::make(std::shared_ptr<core::TeamServices> services,
                                           std::weak_ptr<core::Workspace> workspace)
{
    auto model = std::make_shared<TeamModel>(Private{}, std::move(services));
    model->services->addListener([weak = std::weak_ptr<TeamModel>(model), workspace] {
        platform::MainQueue::post([weak, workspace] {
            if (const auto self = weak.lock())
                self->announce();
            if (const auto open = workspace.lock())
                open->notifyChanged();
        });
    });
    return model;
}

TeamModel::TeamModel(Private, std::shared_ptr<core::TeamServices> services) : services(std::move(services))
{
}

void TeamModel::refresh(std::function<void()> done)
{
    // The hub, not only its policy service: it keeps the store the refresh writes to.
    platform::TaskPool::shared().post([weak = weak_from_this(), hub = services, done = std::move(done)] {
        hub->policy()->refresh();
        platform::MainQueue::post([weak, done] {
            if (const auto self = weak.lock())
                self->announce();
            if (done)
                done();
        });
    });
}

} // namespace ostrel::app
