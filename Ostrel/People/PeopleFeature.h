#pragma once
// The people feature: at each sign-in it makes the organisation's people model (the root state's
// people service) and, for an online sign-in outside the demo, the live updates that keep the
// person's view of their organisation current: the realtime channel on the four people tables,
// a minute timer and the application coming to the front feed one refresh schedule; a refresh
// reloads the organisation and the people model, signs a suspended person out, and leaves the
// People page when the person stops being an administrator. Main thread.

#include "Ostrel/People/PeopleModel.h"
#include "OstrelAppCore/Realtime/RealtimeListener.h"
#include "OstrelAppCore/Realtime/RefreshSchedule.h"

#include <QMetaObject>

#include <memory>

class QTimer;

namespace ostrel::app {

class AppState;

class LiveUpdates : public std::enable_shared_from_this<LiveUpdates> {
public:
    LiveUpdates(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace, std::weak_ptr<PeopleModel> people);
    ~LiveUpdates();
    LiveUpdates(const LiveUpdates&) = delete;
    LiveUpdates& operator=(const LiveUpdates&) = delete;

    void start();
    // Repeatable; a stopped object is never started again.
    void stop();
    bool stopped() const { return m_stopped; }
    const std::shared_ptr<core::RealtimeListener>& listener() const { return m_listener; }
    const std::shared_ptr<core::RefreshSchedule>& schedule() const { return m_schedule; }
    // Refresh passes run so far (for the tests' waits).
    int passes() const { return m_passes; }

    static constexpr double heartbeat = 25, firstPause = 2, maxPause = 60;

private:
    void refresh(std::function<void()> done);

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<core::Workspace> m_workspace;
    std::weak_ptr<PeopleModel> m_people;
    std::shared_ptr<core::RealtimeListener> m_listener;
    std::shared_ptr<core::RefreshSchedule> m_schedule;
    std::unique_ptr<QTimer> m_timer;
    QMetaObject::Connection m_focus;
    bool m_stopped = false;
    int m_passes = 0;
};

namespace PeopleFeature {
    void install(AppState& app);
    // The live updates of the current sign-in, or null.
    std::shared_ptr<LiveUpdates> live();
} // namespace PeopleFeature

} // namespace ostrel::app
