#include "Ostrel/People/PeopleFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/People/InvitationsModel.h"
#include "Ostrel/People/PeopleSheets.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Realtime/WebSocketTransport.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <QGuiApplication>
#include <QTimer>

namespace ostrel::app {

namespace {

// Held weakly: the root state's registry owns the live updates of its sign-in, so they end
// with it at the latest.
std::weak_ptr<LiveUpdates>& current()
{
    static std::weak_ptr<LiveUpdates> live;
    return live;
}

// Invitations wait for the person's answer on a sheet of their own once their own organisation
// is open: nothing of the sign-in waits for them, and Later leaves them all waiting.
void offerInvitations(AppState& app, const std::shared_ptr<core::Workspace>& workspace)
{
    platform::TaskPool::shared().post([weak = app.weak_from_this(), workspace] {
        std::vector<data::PendingInvite> invites;
        try {
            invites = workspace->session().waitingInvites().shown;
        } catch (const std::exception&) {
            return;     // asked again at the next sign-in
        }
        if (invites.empty())
            return;
        platform::MainQueue::post([weak, workspace, invites = std::move(invites)]() mutable {
            const auto root = weak.lock();
            if (!root || !root->signedIn.get() || root->workspace.get() != workspace || root->sheet.get())
                return;
            const std::weak_ptr<core::Workspace> held = workspace;
            const auto answer = [held](bool joining) {
                return [held, joining](const data::PendingInvite& invite) {
                    const auto open = held.lock();
                    if (!open)
                        throw data::SupabaseError("You are signed out.", 0);
                    if (joining)
                        open->session().joinInvite(invite);
                    else
                        open->session().declineInvite(invite.id);
                };
            };
            auto model = InvitationsModel::make(std::move(invites), answer(true), answer(false));
            model->close = [weak] {
                if (const auto state = weak.lock())
                    state->sheet.set(std::nullopt);
            };
            // The window re-reads who the person is, as after any change of organisation.
            model->joined = [weak] {
                if (const auto state = weak.lock())
                    state->vaultVersion.set(state->vaultVersion.get() + 1);
            };
            root->sheet.set(AppSheet(std::make_shared<WidgetSheet>([model] { return PeopleSheets::invitations(model); })));
        });
    });
}

} // namespace

LiveUpdates::LiveUpdates(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace,
                         std::weak_ptr<PeopleModel> people)
    : m_app(std::move(app)), m_workspace(std::move(workspace)), m_people(std::move(people))
{
}

LiveUpdates::~LiveUpdates()
{
    stop();
}

void LiveUpdates::start()
{
    if (m_stopped)
        return;
    m_schedule = core::RefreshSchedule::make([weak = weak_from_this()](std::function<void()> done) {
        if (const auto self = weak.lock())
            self->refresh(std::move(done));
        else
            done();
    });
    auto& session = m_workspace->session();
    m_listener = core::RealtimeListener::make(session.config(), session.db(),
                                              {"org_members", "org_roles", "groups", "group_members"},
                                              std::make_shared<core::StandardWebSocketTransport>(), heartbeat,
                                              firstPause, maxPause);
    m_listener->changed = [weak = std::weak_ptr<core::RefreshSchedule>(m_schedule)] {
        platform::MainQueue::post([weak] {
            if (const auto schedule = weak.lock())
                schedule->changeArrived();
        });
    };
    m_listener->start();
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(60'000);
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [weak = std::weak_ptr<core::RefreshSchedule>(m_schedule)] {
        if (const auto schedule = weak.lock())
            schedule->minutePassed();
    });
    m_timer->start();
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        m_focus = QObject::connect(gui, &QGuiApplication::applicationStateChanged, gui,
                                   [weak = std::weak_ptr<core::RefreshSchedule>(m_schedule)](Qt::ApplicationState state) {
                                       if (state != Qt::ApplicationActive)
                                           return;
                                       if (const auto schedule = weak.lock())
                                           schedule->focused();
                                   });
}

void LiveUpdates::stop()
{
    m_stopped = true;
    if (m_listener) {
        m_listener->stop();
        m_listener.reset();
    }
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    if (m_schedule) {
        m_schedule->cancel();
        m_schedule.reset();
    }
    if (m_focus) {
        QObject::disconnect(m_focus);
        m_focus = {};
    }
}

void LiveUpdates::refresh(std::function<void()> done)
{
    ++m_passes;
    const auto app = m_app.lock();
    if (m_stopped || !app || !app->signedIn.get() || app->workspace.get() != m_workspace) {
        stop();
        return done();
    }
    auto& session = m_workspace->session();
    const std::string role = session.role();
    const std::optional<std::string> orgName = session.org() ? std::optional(session.org()->name) : std::nullopt;
    // The organisation is read on a worker; what follows is back on the main thread.
    platform::TaskPool::shared().post([weak = weak_from_this(), workspace = m_workspace, role, orgName,
                                       done = std::move(done)] {
        std::optional<data::Org> org;
        bool failed = false;
        try {
            org = workspace->session().loadOrg();
        } catch (const std::exception&) {
            failed = true;
        }
        platform::MainQueue::post([weak, workspace, role, orgName, org, failed, done] {
            const auto self = weak.lock();
            const auto state = self ? self->m_app.lock() : nullptr;
            if (failed || !self || self->m_stopped || !state || state->workspace.get() != workspace)
                return done();
            auto& signedIn = workspace->session();
            if (!org && signedIn.suspended()) {
                self->stop();
                if (const auto tabs = state->tabs.lock())
                    tabs->closeAll();
                state->signOut();
                Prompts::notice("Your access was suspended",
                                "An administrator has suspended your access to the organisation. Ask them to reactivate "
                                "you.");
                return done();
            }
            const std::optional<std::string> nowName = org ? std::optional(org->name) : std::nullopt;
            if (signedIn.role() != role || nowName != orgName) {
                // The window re-reads who the person is.
                state->vaultVersion.set(state->vaultVersion.get() + 1);
                if (state->page.get() == Page::People && !workspace->isAdmin())
                    state->page.set(std::nullopt);
            }
            const auto people = self->m_people.lock();
            if (people && people->loaded.get() && !people->saving.get())
                return people->reload(done);
            done();
        });
    });
}

void PeopleFeature::install(AppState& app)
{
    if (const auto live = current().lock())
        live->stop();
    current().reset();
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    const bool demo = app.isDemo() || workspace->session().config().url == AppState::demoAddress;
    const auto service = std::make_shared<core::PeopleService>(workspace);
    const auto model = PeopleModel::make(service, workspace, app.weak_from_this());
    model->askText = [](const std::string& title, const std::string& message, const std::string& confirm,
                        const std::string& initial) { return Prompts::text(title, message, confirm, initial); };
    PeopleSheets::install(*model, app);
    app.services.people = model;
    if (demo || workspace->session().offline())
        return;
    auto live = std::make_shared<LiveUpdates>(app.weak_from_this(), workspace, model);
    current() = live;
    app.services.peopleLive = live;
    live->start();
    offerInvitations(app, workspace);
    app.signOutHooks.push_back([] {
        if (const auto running = current().lock())
            running->stop();
        current().reset();
    });
}

std::shared_ptr<LiveUpdates> PeopleFeature::live()
{
    const auto live = current().lock();
    return live && !live->stopped() ? live : nullptr;
}

} // namespace ostrel::app
