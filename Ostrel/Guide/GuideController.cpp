#include "Ostrel/Guide/GuideController.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"

namespace ostrel::app {

std::shared_ptr<GuideController> GuideController::make(std::shared_ptr<core::Workspace> workspace, Parts parts)
{
    std::shared_ptr<GuideController> controller(new GuideController());
    core::GuideService::Options options;
    options.socket = parts.socket;
    options.audit = [workspace](const std::string& kind, const std::string& event, const std::optional<std::string>& target,
                            const std::optional<data::JSONValue>& detail) {
        platform::MainQueue::post([workspace, kind, event, target, detail] {
            if (workspace)
                workspace->audit(kind, event, target, detail);
        });
    };
    auto service = std::make_shared<core::GuideService>(options);
    auto catalog = parts.catalog ? parts.catalog : core::GuideCatalog::shipped();
    core::GuideLauncher launcher(service, core::HostRegistration::forThisUser(), parts.opener, catalog,
                                 std::move(parts.confirm));
    controller->m_flow = std::make_unique<core::GuideFlow>(service, std::move(launcher), catalog);
    controller->m_bringForward = std::move(parts.bringForward);
    service->onChange([weak = std::weak_ptr<GuideController>(controller)] {
        platform::MainQueue::post([weak] {
            if (auto self = weak.lock())
                self->refresh();
        });
    });
    return controller;
}

GuideController::~GuideController()
{
    m_timer.cancel();
}

void GuideController::press(const std::string& service)
{
    m_flow->press(service);
    m_timer.cancel();
    m_timer = platform::MainQueue::every(std::chrono::seconds(1), [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->refresh();
    });
    refresh();
}

void GuideController::refresh()
{
    const bool running = m_flow->isRunning();
    if (m_wasRunning && !running) {
        const auto session = m_flow->service()->current();
        // Once, so the person can paste the token into the dialog.
        if (session && session->endedBecause == std::string("finished") && m_bringForward)
            m_bringForward();
        m_wasRunning = false;
        m_timer.cancel();
    } else if (!m_wasRunning) {
        m_wasRunning = running;
        if (!running)
            m_timer.cancel();
    }
    m_tick.set(m_tick.get() + 1);
}

void GuideController::close()
{
    m_timer.cancel();
    m_flow->close();
}

} // namespace ostrel::app
