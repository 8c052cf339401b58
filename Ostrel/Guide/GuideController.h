#pragma once
// One account dialog's token guide: its guide service, launcher and flow; a one-second refresh
// while a guide may run; bringing the window forward once when a guide finishes; and shutting
// the guide down when the dialog goes. Main thread. No Qt: the strip observes `tick`.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Guide/GuideLauncher.h"
#include "OstrelPlatform/SerialQueue.h"

#include <functional>
#include <memory>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

class GuideController : public std::enable_shared_from_this<GuideController> {
public:
    struct Parts {
        std::shared_ptr<core::BrowserOpener> opener;
        core::GuideLauncher::Confirm confirm;
        std::function<void()> bringForward;
        std::shared_ptr<const core::GuideCatalog> catalog;   // none: the shipped one
        std::optional<std::string> socket;                   // none: the default guide socket
    };
    // The audit entries go to `vault` on the main thread; it is held only by that sink.
    static std::shared_ptr<GuideController> make(std::shared_ptr<core::Workspace> workspace, Parts parts);
    ~GuideController();

    core::GuideFlow& flow() { return *m_flow; }
    Published<int>& tick() { return m_tick; }
    bool hasTimer() const { return !m_timer.isCancelled(); }

    void press(const std::string& service);
    void refresh();
    void close();

private:
    GuideController() = default;

    std::unique_ptr<core::GuideFlow> m_flow;
    Published<int> m_tick{0};
    platform::ScheduledTask m_timer;
    bool m_wasRunning = false;
    std::function<void()> m_bringForward;
};

} // namespace ostrel::app
